/*
 * Keeps two preferences of the shell, starting at login and closing to the tray, each as a small
 * marker holding "true" or "false" in the config directory. For login, the platform's autostart
 * entry decides whether the feature is on, and the marker only records it. Enabling goes through
 * the platform first; the launch agent plist that then exists is overwritten with one whose
 * strings are escaped. For the tray, the marker is loaded into the shared CloseToTrayState, which
 * answers later queries without touching the disk.
 */
#include "main/internal/login_item.hpp"

#include "base/text.hpp"

#include "base/log.hpp"
#include "main/config_files.hpp"
#include "main/shared_state.hpp"
#include "platform/framework/platform.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace quon_lumora::main {

using platform::AppHandle;

// Quotes stay as they are, so the result fits between tags but not inside an attribute value. Each
// input character is looked at once, so the "&" of an inserted "&amp;" is not escaped again.
std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

namespace {

// The display form of a path: bytes that are not UTF-8 become U+FFFD.
std::string display_form(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so 2. A stray continuation
        // byte such as 0x80 matches no pattern and gives 0, which counts as invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && length > 1) {
            // Reject overlong forms and surrogates, as a strict decoder does.
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Examples: E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be the
            // surrogate U+D800; F4 90 80 80 would be U+110000, past the last code point. Reading
            // `c1` is in bounds because `valid` already covers the whole length.
            if ((length == 2 && c < 0xC2) || (length == 3 && c == 0xE0 && c1 < 0xA0) ||
                (length == 3 && c == 0xED && c1 >= 0xA0) || (length == 4 && c == 0xF0 && c1 < 0x90) ||
                (length == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)))) {
                valid = false;
            }
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the next ones are examined afresh: E2 82 41 becomes two
            // U+FFFD and then "A".
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

std::optional<std::filesystem::path> launch_agent_path(const AppHandle& app) {
    const auto& dir = app.paths().launch_agents_dir;
    if (!dir) return std::nullopt;
    return *dir / (app.context().product_name + ".plist");
}

}  // namespace

// The program and "--hidden" are separate array strings, so a path with spaces needs no quoting.
// The flag must match the one autostart_plugin configures, or a rewritten entry would start the
// program differently.
std::string launch_agent_plist(std::string_view product_name, std::string_view executable) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "    <string>--hidden</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>",
        xml_escaped(product_name), xml_escaped(display_form(executable)));
}

Result<bool> autostart_enabled(const AppHandle& app) { return app.platform().autostart_is_enabled(); }

void harden_autostart_entry(const AppHandle& app) {
    auto path = launch_agent_path(app);
    if (!path) return;
    struct stat info {};
    // Only an existing entry is rewritten; creating one here would turn on a login start that
    // nobody enabled.
    if (::stat(path->c_str(), &info) != 0) return;
    const auto& executable = app.paths().executable;
    if (executable.empty()) return;
    may_fail(write_whole_file(*path, launch_agent_plist(app.context().product_name, executable.string())),
             "the old entry keeps working until the next start rewrites it");
}

// Failures are logged and not returned, so a marker that cannot be written does not undo or fail
// the switch already made in the platform.
void store_launch_at_login_preference(const AppHandle& app, bool enabled) {
    auto dir = app_config_dir(app);
    if (!dir) {
        log::warn("{}", dir.error());
        return;
    }
    if (auto created = create_config_dir(*dir); !created) {
        log::warn("Could not record the launch-at-login preference: {}", created.error());
        return;
    }
    const auto path = *dir / launch_at_login_marker_name;
    if (auto written = write_whole_file(path, enabled ? "true\n" : "false\n"); !written) {
        log::warn("Could not record the launch-at-login preference: {}",
                  fmt::format("Failed to save launch-at-login preference {}: {}", path.string(), written.error()));
    }
}

// The marker is written only after the platform call succeeds, so a failed switch leaves the old
// record. The answer is read back from the platform rather than echoing `enabled`.
Result<bool> set_launch_at_login(const AppHandle& app, bool enabled) {
    auto& platform = app.platform();
    if (enabled) {
        QL_TRY(platform.autostart_enable());
        harden_autostart_entry(app);
        store_launch_at_login_preference(app, true);
    } else {
        QL_TRY(platform.autostart_disable());
        store_launch_at_login_preference(app, false);
    }
    return autostart_enabled(app);
}

// An entry that is disabled, or whose state cannot be read, is left alone along with its marker.
// For an enabled one, a missing, unreadable or invalid marker is replaced with "true", while one
// that parses is kept whatever its value.
void reconcile_autostart_entry(const AppHandle& app) {
    auto enabled = autostart_enabled(app);
    if (!enabled || !*enabled) return;
    if (auto dir = app_config_dir(app); !dir) {
        store_launch_at_login_preference(app, true);
    } else {
        const auto path = *dir / launch_at_login_marker_name;
        auto content = read_small_file(path, {marker_file_max_bytes, std::string(not_a_bool_text)});
        // An oversized marker is not a read failure: it falls through to the next branch and is
        // reported as an invalid value.
        if (!content && !content.error().too_large()) {
            if (!content.error().not_found()) {
                log::warn("Could not read launch-at-login preference {}: {}", path.string(), content.error().text);
            }
            store_launch_at_login_preference(app, true);
        } else if (auto valid = content ? parse_bool(text::trim_ascii(*content))
                                        : Result<bool>(fail(content.error().text));
                   !valid) {
            log::warn("Ignoring invalid launch-at-login preference {}: {}", path.string(), valid.error());
            store_launch_at_login_preference(app, true);
        }
    }
    // Enabling again comes before the rewrite, which then puts the current executable path into
    // the plist.
    if (app.platform().autostart_enable()) harden_autostart_entry(app);
}

// Anything but a marker that parses leaves the value false, and that false is still stored in the
// state. The marker itself is never repaired here.
void initialize_close_to_tray(const AppHandle& app) {
    bool value = false;
    if (auto dir = app_config_dir(app); !dir) {
        log::warn("{}", dir.error());
    } else {
        const auto path = *dir / close_to_tray_marker_name;
        auto content = read_small_file(path, {marker_file_max_bytes, std::string(not_a_bool_text)});
        if (!content && !content.error().too_large()) {
            if (!content.error().not_found()) {
                log::warn("Could not read close-to-tray preference {}: {}", path.string(), content.error().text);
            }
        } else if (auto parsed = content ? parse_bool(text::trim_ascii(*content))
                                         : Result<bool>(fail(content.error().text));
                   !parsed) {
            log::warn("Ignoring invalid close-to-tray preference {}: {}", path.string(), parsed.error());
        } else {
            value = *parsed;
        }
    }
    if (auto state = app.try_state<CloseToTrayState>()) state->enabled.store(value, std::memory_order_seq_cst);
}

bool close_to_tray_enabled(const AppHandle& app) {
    auto state = app.try_state<CloseToTrayState>();
    return state && state->enabled.load(std::memory_order_seq_cst);
}

// The disk comes first: if the directory or the write fails, the error is returned and the running
// value stays as it was.
Status store_close_to_tray_preference(const AppHandle& app, bool enabled) {
    QL_TRY_ASSIGN(auto dir, app_config_dir(app));
    QL_TRY(create_config_dir(dir));
    const auto path = dir / close_to_tray_marker_name;
    QL_TRY_WITH(("Failed to save close-to-tray preference {}: {}", path.string()),
                write_whole_file(path, enabled ? "true\n" : "false\n"));
    if (auto state = app.try_state<CloseToTrayState>()) state->enabled.store(enabled, std::memory_order_seq_cst);
    return {};
}

platform::Plugin autostart_plugin() {
    return platform::Plugin{"autostart", [](AppHandle& app) -> Status {
                                app.platform().configure_autostart(platform::AutostartConfig{
                                    app.context().product_name, app.paths().executable, {"--hidden"}});
                                return {};
                            }};
}

}  // namespace quon_lumora::main
