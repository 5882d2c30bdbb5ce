// Launch at login (hidden) and the close-to-tray preference.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quon_lumora::main {

inline constexpr const char* launch_at_login_marker_name = "launch-at-login-v1";
inline constexpr const char* close_to_tray_marker_name = "close-to-tray-v1";

// "&" then "<" then ">" become entities; quotes stay.
std::string xml_escaped(std::string_view text);

// The LaunchAgent property list for the product and executable.
std::string launch_agent_plist(std::string_view product_name, std::string_view executable);

Result<bool> autostart_enabled(const platform::AppHandle& app);
Result<bool> set_launch_at_login(const platform::AppHandle& app, bool enabled);
// Rewrites an existing LaunchAgent file from the template; never creates one
// and reports nothing.
void harden_autostart_entry(const platform::AppHandle& app);
void store_launch_at_login_preference(const platform::AppHandle& app, bool enabled);
void reconcile_autostart_entry(const platform::AppHandle& app);
void initialize_close_to_tray(const platform::AppHandle& app);
// The close-to-tray preference as it stands (false when it is not
// registered).
bool close_to_tray_enabled(const platform::AppHandle& app);
// Records the user's choice in "close-to-tray-v1" and makes it the one in
// force; on failure nothing changes and the reason is answered.
Status store_close_to_tray_preference(const platform::AppHandle& app, bool enabled);

// The login-item plug-in: the platform's login item starts the executable
// with "--hidden".
platform::Plugin autostart_plugin();

}  // namespace quon_lumora::main
