// Window "main": showing it.
#pragma once

#include "platform/framework.hpp"

namespace quon_lumora::main {

// Shows, un-minimises and focuses window "main", ignoring every failure.
void show_main_window(const platform::AppHandle& app);

}  // namespace quon_lumora::main
