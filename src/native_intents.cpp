#include "native_intents.hpp"

#include "native_backend_lease.hpp"

namespace quon_lumora::native_intents {

NativeIntakeState::NativeIntakeState() : lease_secret_(native_backend_lease::new_lease_secret()) {}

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
