/*
 * Puts the icon and its three-item menu in the desktop's tray, routes their events to the window
 * and quit code, and relabels the toggle item as the server's status changes. The set-up stores
 * the toggle item and then the created icon in one shared TrayServerToggle. The status setter and
 * the visibility query read that record later, and both accept that it may not be there yet.
 */
#include "main/internal/tray.hpp"

#include "base/log.hpp"
#include "main/internal/macos_tray.hpp"
#include "main/internal/quit.hpp"
#include "main/internal/window.hpp"
#include "platform/framework/platform.hpp"

#include <algorithm>
#include <cmath>

namespace quon_lumora::main {

using platform::AppHandle;

namespace {

constexpr std::uint32_t glyph_side = 36;

// A ring with antialiased edges: full coverage between the radii, fading
// over one pixel on either side.
platform::RgbaImage make_glyph(std::uint8_t shade) {
    platform::RgbaImage image;
    image.width = glyph_side;
    image.height = glyph_side;
    image.rgba.resize(glyph_side * glyph_side * 4);
    // With a side of 36 the centre is 18, the outer radius 16.5 and the inner radius 12.5.
    const double centre = glyph_side / 2.0;
    const double outer = centre - 1.5;
    const double inner = outer - 4.0;
    for (std::uint32_t y = 0; y < glyph_side; ++y) {
        for (std::uint32_t x = 0; x < glyph_side; ++x) {
            // The half moves the sample to the middle of the pixel, which keeps the ring symmetric
            // about the centre.
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            const double distance = std::sqrt(dx * dx + dy * dy);
            // The nearer edge decides. At distance 14.5 both edges are 2 away, which clamps to 1;
            // at 16.5 the result is 0.5, stored as alpha 128; from 17 outwards and from 12 inwards
            // it is 0.
            const double coverage = std::clamp(std::min(outer - distance, distance - inner) + 0.5, 0.0, 1.0);
            auto* pixel = &image.rgba[(y * glyph_side + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = shade;
            pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
        }
    }
    return image;
}

}  // namespace

const platform::RgbaImage& light_tray_glyph() {
    static const platform::RgbaImage glyph = make_glyph(0);
    return glyph;
}

const platform::RgbaImage& dark_tray_glyph() {
    static const platform::RgbaImage glyph = make_glyph(255);
    return glyph;
}

// The ids must match those given to the menu items in setup_tray; an id not listed here is
// ignored.
void on_tray_menu_event(const AppHandle& app, const std::string& id) {
    if (id == "open") {
        show_main_window(app);
    } else if (id == "toggle") {
        // Only an event goes out: the server is not started or stopped here, and the label waits
        // for the next set_tray_server_status.
        app.emit("tray-toggle-server", platform::Json(nullptr));
    } else if (id == "quit") {
        request_quit(app);
    }
}

void on_tray_icon_event(const AppHandle& app, const platform::TrayIconEvent& event) {
    // Acting on the release alone makes one click, a press and a release, show the window once.
    if (event.kind == platform::TrayIconEventKind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::MouseButtonState::Up) {
        show_main_window(app);
    }
}

Status setup_tray(const AppHandle& app) {
    auto open = std::make_shared<platform::MenuItem>("open", "Open Vireth Lumora", true);
    auto toggle = std::make_shared<platform::MenuItem>("toggle", "Start/Stop Server", true);
    auto quit = std::make_shared<platform::MenuItem>("quit", "Quit", true);

    // Registered before the tray exists, with a null icon, so a status that arrives early already
    // finds the item to relabel.
    if (!app.try_state<TrayServerToggle>()) {
        app.manage_state(std::make_shared<TrayServerToggle>(TrayServerToggle{toggle, nullptr}));
    }

    platform::TraySpec spec;
    spec.menu = {open, toggle, quit};
    spec.tooltip = "Vireth Lumora";
    spec.icon = light_tray_glyph();
    spec.icon_is_template = true;
    spec.icon_name = light_tray_icon_name;
    spec.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
    spec.on_icon_event = [app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    QL_TRY_ASSIGN(auto tray, app.platform().create_tray(std::move(spec)));
    // Main thread, as every reader of the icon.
    app.state<TrayServerToggle>()->icon = tray;
    if (was_launched_hidden(app)) {
        // A hidden window needs a way back: without a desktop that shows the
        // icon, it is shown instead.
        tray->when_shown_or_after(hidden_start_tray_patience, [app](bool shown) {
            if (shown) {
                log::info("The desktop shows the tray icon; the hidden window stays hidden until it is asked for");
                return;
            }
            log::info("The desktop shows no tray icon; showing the hidden window");
            show_main_window(app);
        });
    }

    // The tray already works at this point, so a missing observer costs a warning and not the
    // start.
    if (auto observer = main::macos_tray::install_appearance_observer(app, tray); !observer) {
        log::warn("Could not install the macOS tray appearance observer: {}", observer.error());
    }
    return {};
}

// False as well while the state is not registered or its icon is still null.
bool tray_icon_shown(const AppHandle& app) {
    auto toggle = app.try_state<TrayServerToggle>();
    return toggle && toggle->icon && toggle->icon->shown_by_desktop();
}

// The label names the action a click would ask for, so "running" gives "Stop Server". While
// starting, and for a status not known here, the item is disabled.
TrayToggleLook tray_toggle_look(std::string_view status) {
    if (status == "starting") return {"Starting\u2026", false};
    if (status == "running") return {"Stop Server", true};
    if (status == "stopped" || status == "error") return {"Start Server", true};
    return {"Start Server", false};
}

void set_tray_server_status(const AppHandle& app, const std::string& status) {
    auto toggle = app.try_state<TrayServerToggle>();
    // A status that comes before the set-up is dropped, not kept for later.
    if (!toggle || !toggle->item) return;
    const auto look = tray_toggle_look(status);
    may_fail(toggle->item->set_text(std::string(look.label)),
             "an indicator that cannot be relabelled keeps its label until the next status");
    may_fail(toggle->item->set_enabled(look.enabled),
             "an indicator that cannot be changed keeps its state until the next status");
}

}  // namespace quon_lumora::main
