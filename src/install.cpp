/*
 * Answers quit handling with constants: no install runs, a stop succeeds, nothing is recorded.
 */
#include "install.hpp"

namespace quon_lumora::install {

bool is_install_running(InstallProcess&) { return false; }

Status stop_install(InstallProcess&) { return {}; }

void record_install_intentional_stop(InstallProcess&, diagnostics::DiagnosticsSnapshot&) {}

}  // namespace quon_lumora::install
