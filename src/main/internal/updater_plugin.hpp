// The framework's updater plug-in ("plugin:updater|check", download,
// install, download_and_install), run by the self-update module with the
// application configuration's updater settings.
#pragma once

#include "platform/framework/app.hpp"

namespace quon_lumora::main {

platform::Plugin updater_plugin();

// Whether the page's update checks go out over HTTP: the package manager's
// release metadata, or self-update with an endpoint and a key.
bool update_checks_use_http(const platform::AppHandle& app);

}  // namespace quon_lumora::main
