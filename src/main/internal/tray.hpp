// The tray icon and its menu: back into the application while window "main"
// is hidden, the backend's start/stop item, and Quit.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quon_lumora::main {

// The "toggle" item of the tray menu, registered by `setup_tray`, and the
// tray icon once it is built.
struct TrayServerToggle {
    std::shared_ptr<platform::MenuItem> item;
    std::shared_ptr<platform::TrayIcon> icon;
};

// How long a hidden start waits for the desktop to show the tray icon
// before it shows the window instead: a panel may come up after the
// programs of the login.
inline constexpr std::chrono::seconds hidden_start_tray_patience{5};

// The glyphs: a circle outline, 36 x 36 RGBA, black (light menu bar) or
// white (dark menu bar) with the same alpha.
const platform::RgbaImage& light_tray_glyph();
const platform::RgbaImage& dark_tray_glyph();
// The same glyphs as themed icons the package installs (hicolor), each with
// a rim of the other shade so that it reads on any panel.
inline constexpr const char* light_tray_icon_name = "quon-lumora-tray-light";
inline constexpr const char* dark_tray_icon_name = "quon-lumora-tray-dark";

Status setup_tray(const platform::AppHandle& app);

// Whether the desktop shows the tray icon now (a way back to a hidden
// window); false before the tray is built.
bool tray_icon_shown(const platform::AppHandle& app);

// The menu-event and icon-event handlers of the tray.
void on_tray_menu_event(const platform::AppHandle& app, const std::string& id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

struct TrayToggleLook {
    std::string_view label;
    bool enabled = false;
};
// The label and enabled flag of the start/stop item for a reported status.
TrayToggleLook tray_toggle_look(std::string_view status);

void set_tray_server_status(const platform::AppHandle& app, const std::string& status);

}  // namespace quon_lumora::main
