// The framework's built-in commands that do not depend on the platform: the
// app, event, deep-link, window and webview components as the page calls
// them ("plugin:window|set_size"). Window commands act on the window whose
// webview sent the call; a label the page names is ignored.
#pragma once

#include "platform/framework/internal/app_core.hpp"

namespace quon_lumora::platform {

void register_builtin_commands(AppCore& core);

class ResourceTable;

// The opener, process, notification, clipboard, image and resource commands.
void register_facility_commands(AppCore& core, const std::shared_ptr<ResourceTable>& resources);

// The menu and tray components, over the same resources: menu_commands.cpp.
void register_menu_commands(AppCore& core, std::shared_ptr<ResourceTable> resources);

// The path component: path_commands.cpp.
void register_path_commands(AppCore& core);

// The version the framework states for itself ("plugin:app|framework_version").
inline constexpr std::string_view framework_version = "2.1.0";

// Event names the page may use: ASCII letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

Json monitor_to_json(const std::optional<MonitorInfo>& monitor);

// The event a window event raises in the page, as the page's window and
// drag-and-drop listeners subscribe to it ("tauri://resize" with the new
// physical size, "tauri://drag-drop" with the paths and the pointer, ...);
// none for events the page does not see.
std::optional<std::pair<std::string, Json>> page_event_of(const WindowEvent& event);

}  // namespace quon_lumora::platform
