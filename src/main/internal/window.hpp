// Window "main": showing it, and whether this launch is hidden.
#pragma once

#include "platform/framework/app.hpp"

namespace quon_lumora::main {

// Switches to the regular activation policy (Dock icon shown), then shows,
// un-minimises and focuses window "main", ignoring every failure. Any
// thread: the requests run on the main thread.
void show_main_window(const platform::AppHandle& app);

// The window-event hook's answer to a close request (the close button,
// the window's close command). The window stays; it is hidden where the
// platform always hides it, and on Linux while close-to-tray is on and the
// desktop shows the tray icon, the way back to it. Otherwise the close is
// the confirmed quit of the tray's Quit. Main thread.
void on_close_requested(const platform::AppHandle& app, platform::Window& window, const platform::WindowEvent& event);

// Whether this launch is hidden: computed once per process, on first use.
bool was_launched_hidden(const platform::AppHandle& app);

// A whole argument equal to "--hidden"; the program path counts too.
bool has_hidden_flag(const std::vector<std::string>& args);

}  // namespace quon_lumora::main
