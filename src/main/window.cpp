#include "main/internal/window.hpp"

#include "main/internal/login_item.hpp"
#include "main/internal/quit.hpp"
#include "main/internal/relaunch.hpp"
#include "main/internal/tray.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/window_state.hpp"

#include <algorithm>
#include <mutex>

namespace quon_lumora::main {

namespace {

void show_on_main_thread(const platform::AppHandle& app) {
    may_fail(app.platform().set_activation_policy(platform::ActivationPolicy::Regular),
             "a desktop without activation policies keeps the window as it is");
    platform::Window* window = app.get_window("main");
    if (window == nullptr) return;
    may_fail(window->show(), "the user can show the window again from the indicator or a second start");
    may_fail(window->unminimize(), "the user can show the window again from the indicator or a second start");
    may_fail(window->set_focus(), "the desktop decides about focus; the window is shown either way");
}

}  // namespace

void show_main_window(const platform::AppHandle& app) {
    if (app.on_main_thread()) {
        show_on_main_thread(app);
        return;
    }
    app.post([app] { show_on_main_thread(app); });
}

void on_close_requested(const platform::AppHandle& app, platform::Window& window, const platform::WindowEvent& event) {
    event.prevent_close();
    const bool hides = !app.platform().close_to_tray_is_configurable() ||
                       (close_to_tray_enabled(app) && tray_icon_shown(app));
    if (!hides) {
        // No way back to a hidden window: the program ends instead, after
        // the same questions as the tray's Quit; a refusal keeps it open.
        request_quit(app);
        return;
    }
    // The window may stay hidden until the process is killed: keep its
    // geometry now, while it is still shown.
    platform::window_state::save_window_states_in_background(
        app, [](const Status& saved) { may_fail(saved, "the window then opens where it was last saved"); });
    may_fail(window.hide(), "a window that cannot hide stays shown, as the close it answers asked");
}

bool has_hidden_flag(const std::vector<std::string>& args) {
    return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

bool was_launched_hidden(const platform::AppHandle& app) {
    static std::once_flag once;
    static bool hidden = false;
    std::call_once(once, [&] { hidden = resolve_launched_hidden(app); });
    return hidden;
}

}  // namespace quon_lumora::main
