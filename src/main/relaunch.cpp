/*
 * Lets an app started with the hidden flag show itself after it relaunches from within. A marker
 * file in the config directory carries that fact across the restart: it is written before the
 * relaunch, and the next start consumes it and ignores the flag.
 */
#include "main/internal/relaunch.hpp"

#include "base/log.hpp"
#include "main/config_files.hpp"
#include "main/internal/window.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quon_lumora::main {

Result<std::filesystem::path> in_app_relaunch_config_dir(const platform::AppHandle& app) { return app_config_dir(app); }

bool take_in_app_relaunch_marker(const std::filesystem::path& dir) {
    const auto path = dir / in_app_relaunch_marker_name;
    struct stat info {};
    // Any failure of stat, not just a missing file, counts as no marker.
    if (::stat(path.c_str(), &info) != 0) return false;
    std::error_code ec;
    // A marker that is a directory cannot be removed as a file: it stays and
    // keeps counting, with a warning at every start.
    if (S_ISDIR(info.st_mode)) {
        ec = std::make_error_code(std::errc::is_a_directory);
    } else if (::unlink(path.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) log::warn("Could not remove the in-app relaunch marker {}: {}", path.string(), ec.message());
    return true;
}

bool resolve_launched_hidden(const platform::AppHandle& app) {
    bool relaunch = false;
    // Taken before the flag is looked at, so a marker is used up even by a start without the flag.
    // If the config directory is unknown, the flag alone decides.
    if (auto dir = in_app_relaunch_config_dir(app)) relaunch = take_in_app_relaunch_marker(*dir);
    return has_hidden_flag(app.args()) && !relaunch;
}

Status mark_in_app_relaunch(const platform::AppHandle& app) {
    // Without the flag the next start is visible anyway, so no marker is needed.
    if (!has_hidden_flag(app.args())) return {};
    QL_TRY_ASSIGN(auto dir, in_app_relaunch_config_dir(app));
    QL_TRY(create_config_dir(dir));
    const auto path = dir / in_app_relaunch_marker_name;
    QL_TRY_WITH(("Failed to write in-app relaunch marker {}: {}", path.string()),
                write_whole_file(path, "relaunching\n"));
    return {};
}

Status clear_in_app_relaunch(const platform::AppHandle& app) {
    QL_TRY_ASSIGN(auto dir, in_app_relaunch_config_dir(app));
    (void)take_in_app_relaunch_marker(dir);
    return {};
}

}  // namespace quon_lumora::main
