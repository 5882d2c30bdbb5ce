/*
 * Decides whether window "main" has a layout worth restoring, and keeps the marker file that
 * steers the decision. The three commands taking a window label share one path: refuse other
 * windows, find the configuration directory, then read or write there. layout_initialized() weighs
 * the marker against the saved window state, while has_saved_window_state() only asks whether the
 * state file is there.
 */
#include "main/app_layout.hpp"

#include "base/json_strict.hpp"
#include "main/config_files.hpp"
#include "main/ipc_args.hpp"
#include "platform/framework/window_state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sys/stat.h>

namespace quon_lumora::main::app_layout {

namespace {

std::string window_state_file_name(const platform::AppHandle& app) {
    auto store = app.try_state<platform::window_state::WindowStateStore>();
    return store ? store->file_name : std::string(platform::window_state::default_file_name);
}

Status require_main(const std::string& window) {
    if (window != "main") return fail(std::string(main::ipc::main_window_only_text));
    return {};
}

}  // namespace

Result<std::filesystem::path> app_config_dir(const platform::AppHandle& app) { return main::app_config_dir(app); }

Status write_marker(const std::filesystem::path& dir, std::string_view content) {
    QL_TRY(main::create_config_dir(dir));
    const auto path = dir / layout_marker_name;
    QL_TRY_WITH(("Failed to write app layout marker {}: {}", path.string()), main::write_whole_file(path, content));
    return {};
}

// An absent, unreadable or oversized marker counts as no match. The comparison is exact, including
// the final newline of the content.
bool marker_matches(const std::filesystem::path& dir, std::string_view expected) {
    auto content = main::read_small_file(dir / layout_marker_name, {main::marker_file_max_bytes, "malformed marker"});
    return content && *content == expected;
}

// The order matters: a reset marker overrides any saved state, and an "initialized" marker counts
// only once a readable state of at least 320 by 240 exists for "main". Without either marker the
// saved shape decides.
bool layout_initialized(const std::filesystem::path& dir, std::string_view window_state_file) {
    if (marker_matches(dir, reset_content)) return false;
    auto text = main::read_small_file(dir / window_state_file,
                                      {platform::window_state::window_state_file_max_bytes,
                                       json::too_large_text(platform::window_state::window_state_file_max_bytes)});
    if (!text) return false;
    auto states = platform::window_state::parse_window_states(*text);
    if (!states) return false;
    auto it = states->find("main");
    if (it == states->end()) return false;
    if (it->second.width < 320 || it->second.height < 240) return false;
    if (marker_matches(dir, initialized_content)) return true;
    const double w = it->second.width;
    const double h = it->second.height;
    // Tells a resized window from the default one merely scaled, by comparing the two scale
    // factors with a tolerance of two pixels per axis, about 0.0062. A saved 1140 by 840 gives 1.5
    // - 1.5 = 0 and counts as the default; 1200 by 800 gives about 1.579 - 1.429 = 0.150 and
    // counts as a layout.
    return std::abs(w / 760.0 - h / 560.0) > 2.0 / 760.0 + 2.0 / 560.0;
}

Result<bool> has_initialized_app_window_layout(const std::string& window, const platform::AppHandle& app) {
    QL_TRY(require_main(window));
    QL_TRY_ASSIGN(auto dir, app_config_dir(app));
    return layout_initialized(dir, window_state_file_name(app));
}

Status mark_app_window_layout_initialized(const std::string& window, const platform::AppHandle& app) {
    QL_TRY(require_main(window));
    QL_TRY_ASSIGN(auto dir, app_config_dir(app));
    return write_marker(dir, initialized_content);
}

Status reset_app_window_layout_initialized(const std::string& window, const platform::AppHandle& app) {
    QL_TRY(require_main(window));
    QL_TRY_ASSIGN(auto dir, app_config_dir(app));
    // Resetting writes a marker instead of removing it, because with no marker the shape test
    // could still answer true.
    return write_marker(dir, reset_content);
}

}  // namespace quon_lumora::main::app_layout

namespace quon_lumora::main {

bool has_saved_window_state(const platform::AppHandle& app) {
    auto dir = app_config_dir(app);
    if (!dir) return false;
    auto store = app.try_state<platform::window_state::WindowStateStore>();
    const std::string name = store ? store->file_name : std::string(platform::window_state::default_file_name);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts too. The content is not
    // looked at.
    return ::stat((*dir / name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace quon_lumora::main
