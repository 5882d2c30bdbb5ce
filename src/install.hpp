// The installer's shared state.
#pragma once

#include "diagnostics/state.hpp"
#include "result.hpp"

#include <memory>
#include <mutex>

namespace quon_lumora::install {

struct InstallProcess {
    std::mutex mutex;
    bool stop_requested = false;
};

// Quit handling asks these; without an installer child there is nothing to
// stop or record.
bool is_install_running(InstallProcess& state);
Status stop_install(InstallProcess& state);
void record_install_intentional_stop(InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics);

}  // namespace quon_lumora::install
