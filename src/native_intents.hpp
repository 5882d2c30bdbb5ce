// Native file intake: path tokens, pending intents, drop grants, and this
// run's lease secret.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace quon_lumora::native_intents {

class NativeIntakeState {
public:
    NativeIntakeState();

    // Drop grants for the paths just dropped on a window.
    void note_dropped_paths(const std::vector<std::filesystem::path>& paths);

    // The 32-byte lease secret of this run, read-only for its whole life.
    const std::array<std::uint8_t, 32>& lease_secret() const { return lease_secret_; }

private:
    std::array<std::uint8_t, 32> lease_secret_{};
    std::mutex mutex_;
    std::vector<std::filesystem::path> dropped_;
};

std::shared_ptr<NativeIntakeState> new_native_intake_state();

}  // namespace quon_lumora::native_intents
