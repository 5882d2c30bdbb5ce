#include "native_intents.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

namespace quon_lumora::native_intents {

NativeIntakeState::NativeIntakeState() {
    if (RAND_bytes(lease_secret_.data(), static_cast<int>(lease_secret_.size())) != 1) {
        // No secure randomness means no lease can be trusted: stop.
        std::fputs("the system random source failed\n", stderr);
        std::abort();
    }
}

void NativeIntakeState::note_dropped_paths(const std::vector<std::filesystem::path>& paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(path, ec);
        if (!ec) dropped_.push_back(canonical);
    }
}

std::shared_ptr<NativeIntakeState> new_native_intake_state() { return std::make_shared<NativeIntakeState>(); }

}  // namespace quon_lumora::native_intents
