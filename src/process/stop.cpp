#include "process/stop.hpp"

namespace quon_lumora::process {

// No backend can be held yet in this build: nothing to stop.
Status stop_backend_inner(BackendProcess&, ShutdownFlag&, diagnostics::DiagnosticsSnapshot*, bool) { return {}; }

}  // namespace quon_lumora::process
