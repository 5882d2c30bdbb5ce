// The login item on a freedesktop system: an autostart entry
// "<config>/autostart/<app name>.desktop" whose Exec starts the executable
// with the configured arguments.
#pragma once

#include "base/result.hpp"
#include "platform/framework/facilities.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::platform {

// $XDG_CONFIG_HOME/autostart (when absolute) or ~/.config/autostart.
std::optional<std::filesystem::path> xdg_autostart_dir();

// The icon the package installs into the hicolor theme, which the
// application's own desktop entry names too.
inline constexpr std::string_view autostart_icon_name = "quon-lumora";

// The path the program was started from, for a path read from the kernel:
// a " (deleted)" mark of a replaced program file is dropped when the path
// before it exists.
std::filesystem::path login_executable(const std::filesystem::path& executable);

// The Exec value: the program by its absolute path (an error when it is not
// known), then the arguments, each quoted as the desktop-entry rules require.
Result<std::string> desktop_exec_line(const AutostartConfig& config);
// The entry: Name, Comment, Exec, Icon (`autostart_icon_name`).
Result<std::string> autostart_desktop_entry(const AutostartConfig& config);

class XdgAutostart {
public:
    void configure(AutostartConfig config) { config_ = std::move(config); }
    Result<bool> is_enabled() const;
    Status enable() const;
    Status disable() const;
    Result<std::filesystem::path> entry_path() const;

private:
    AutostartConfig config_;
};

}  // namespace quon_lumora::platform
