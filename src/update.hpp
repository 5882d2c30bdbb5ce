// The backend update's shared state.
#pragma once

#include "diagnostics/state.hpp"
#include "result.hpp"

#include <mutex>

namespace quon_lumora::update {

// The mutex makes this neither copyable nor movable, so its users have to share one instance by
// reference.
struct UpdateProcess {
    std::mutex mutex;
    bool stop_requested = false;
};

bool is_update_running(UpdateProcess& state);
Status stop_update(UpdateProcess& state);
void record_update_intentional_stop(UpdateProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics);

}  // namespace quon_lumora::update
