// The framework's updater plug-in ("plugin:updater|check", download,
// install, download_and_install), run by the self-update module with the
// application configuration's updater settings.
#pragma once

#include "platform/framework/app.hpp"

namespace quon_lumora::main {

platform::Plugin updater_plugin();

}  // namespace quon_lumora::main
