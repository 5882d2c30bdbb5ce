// Where a long run (the installer, the backend update) keeps its child
// between the spawn and the wait: the child, leader of its own process group,
// and whether a stop was asked for. The owner's other fields share `mutex`.
#pragma once

#include "platform/posix/process.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace quon_lumora::process {

struct ChildSlot {
    std::mutex mutex;
    std::optional<posix::Child> child;
    bool stop_requested = false;
};

// The opening of a stop: marks it requested and takes the child out, so that
// it is signalled and waited for with no lock held. None when nothing runs.
inline std::optional<posix::Child> take_child_to_stop(ChildSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.stop_requested = true;
    return std::exchange(slot.child, std::nullopt);
}

}  // namespace quon_lumora::process
