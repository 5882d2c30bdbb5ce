#include "diagnostics/state.hpp"

#include "diagnostics/mod.hpp"

namespace quon_lumora::diagnostics {

std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state() {
    auto state = std::make_shared<DiagnosticsSnapshot>();
    state->app_session_id = new_id("app");
    state->app_started_at_ms = unix_millis();
    return state;
}

}  // namespace quon_lumora::diagnostics
