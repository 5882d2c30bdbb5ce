// The page-side IPC bridge of the GTK platform.
#pragma once

#include <string>
#include <string_view>

namespace quon_lumora::platform::gtk {

// The bridge's source, carrying this run's IPC token.
std::string bridge_script(std::string_view token, std::string_view ipc_origin);

}  // namespace quon_lumora::platform::gtk
