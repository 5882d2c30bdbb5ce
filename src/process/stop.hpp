// Stopping the supervised backend.
#pragma once

#include "diagnostics/state.hpp"
#include "main/shared_state.hpp"
#include "process/backend.hpp"
#include "result.hpp"

namespace quon_lumora::process {

// Stops the backend held in `backend`: a spawned one by signals to its
// process group, an adopted one by its exact-port shutdown. With `set_first`
// the shutdown flag is set before anything else and put back when the stop
// fails; with `diagnostics` the backend session is recorded as intentionally
// stopped. Succeeds at once when no backend is held.
Status stop_backend_inner(BackendProcess& backend, ShutdownFlag& shutdown, diagnostics::DiagnosticsSnapshot* diagnostics,
                          bool set_first);

}  // namespace quon_lumora::process
