// The record of the supervised backend.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace quon_lumora::process {

struct BackendProcess {
    std::mutex mutex;
    std::uint64_t generation = 0;
};

std::shared_ptr<BackendProcess> new_backend_state();

}  // namespace quon_lumora::process
