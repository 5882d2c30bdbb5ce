// The run history of this process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quon_lumora::diagnostics {

struct DiagnosticsSnapshot {
    std::mutex mutex;
    std::string app_session_id;
    std::uint64_t app_started_at_ms = 0;
};

std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state();

}  // namespace quon_lumora::diagnostics
