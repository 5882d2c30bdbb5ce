// The shell's own shared state objects. Each is created once at start-up,
// registered with the framework by type, and lives until the process ends.
#pragma once

#include "backend/backend.hpp"  // ShutdownFlag, beside the record it guards

#include <atomic>
#include <memory>
#include <mutex>

namespace quon_lumora::main {

// Whether a training run is active, as the interface reports it.
struct TrainingActive {
    std::mutex mutex;
    bool active = false;
};

// What the interface reports as busy through "set_renderer_activity".
struct RendererActivity {
    std::mutex mutex;
    bool downloads = false;
    bool shell_update = false;
    bool unsaved_transcript = false;
};

}  // namespace quon_lumora::main

namespace quon_lumora {

// The close-to-tray preference, read once at set-up.
struct CloseToTrayState {
    std::atomic<bool> enabled{false};
};

}  // namespace quon_lumora
