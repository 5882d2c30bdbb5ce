// Window "main": showing it, and whether this launch is hidden.
#pragma once

#include "platform/framework/app.hpp"

namespace quon_lumora::main {

// Switches to the regular activation policy (Dock icon shown), then shows,
// un-minimises and focuses window "main", ignoring every failure. Any
// thread: the requests run on the main thread.
void show_main_window(const platform::AppHandle& app);

// Whether this launch is hidden: computed once per process, on first use.
bool was_launched_hidden(const platform::AppHandle& app);

// A whole argument equal to "--hidden"; the program path counts too.
bool has_hidden_flag(const std::vector<std::string>& args);

}  // namespace quon_lumora::main
