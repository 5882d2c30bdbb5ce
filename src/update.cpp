/*
 * Answers that no update runs, reports each stop as successful and leaves the passed state
 * untouched.
 */
#include "update.hpp"

namespace quon_lumora::update {

bool is_update_running(UpdateProcess&) { return false; }

Status stop_update(UpdateProcess&) { return {}; }

void record_update_intentional_stop(UpdateProcess&, diagnostics::DiagnosticsSnapshot&) {}

}  // namespace quon_lumora::update
