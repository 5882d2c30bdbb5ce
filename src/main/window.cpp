#include "main/window.hpp"

#include "main/relaunch.hpp"
#include "platform/framework/platform.hpp"

#include <algorithm>
#include <mutex>

namespace quon_lumora::main {

namespace {

void show_on_main_thread(const platform::AppHandle& app) {
    ignore_result(app.platform().set_activation_policy(platform::ActivationPolicy::Regular));
    platform::Window* window = app.get_window("main");
    if (window == nullptr) return;
    ignore_result(window->show());
    ignore_result(window->unminimize());
    ignore_result(window->set_focus());
}

}  // namespace

void show_main_window(const platform::AppHandle& app) {
    if (app.on_main_thread()) {
        show_on_main_thread(app);
        return;
    }
    app.post([app] { show_on_main_thread(app); });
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
