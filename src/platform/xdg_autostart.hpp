// The login item on a freedesktop system: an autostart entry
// "<config>/autostart/<app name>.desktop" whose Exec starts the executable
// with the configured arguments.
#pragma once

#include "base/result.hpp"
#include "platform/facilities.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quon_lumora::platform {

// $XDG_CONFIG_HOME/autostart (when absolute) or ~/.config/autostart.
std::optional<std::filesystem::path> xdg_autostart_dir();

// The Exec value: each argument quoted as the desktop-entry rules require.
Result<std::string> desktop_exec_line(const AutostartConfig& config);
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
