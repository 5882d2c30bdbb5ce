#include "main/window.hpp"

namespace quon_lumora::main {

void show_main_window(const platform::AppHandle& app) {
    platform::Window* window = app.get_window("main");
    if (window == nullptr) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace quon_lumora::main
