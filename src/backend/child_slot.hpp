// Where a long run (the installer, the backend update) keeps its child
// between the spawn and the wait: the child, leader of its own process group,
// and whether a stop was asked for. The owner's other fields share `mutex`.
#pragma once

#include "base/result.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon_lumora::backend {

// The refusal of every start, install, update and repair once the process
// has begun to exit: its clean-up would not see what started after it.
inline constexpr std::string_view quitting_text = "Vireth Lumora is quitting, so nothing new is started.";

struct ChildSlot {
    std::mutex mutex;
    std::optional<posix::Child> child;
    bool stop_requested = false;
    // Set by the exit's clean-up before it stops the child: from then on no
    // child is recorded here (the spawn checks it under `mutex`).
    bool closed = false;
};

// What the run reads and watches of a child it has just spawned.
struct SpawnedChild {
    posix::UniqueFd stdout_pipe;
    posix::UniqueFd stderr_pipe;
    pid_t group = -1;  // the child leads its own process group
};

// Records a child just spawned in the slot, whose lock the caller holds (so
// no second child is recorded meanwhile), and hands its pipes to the run.
inline SpawnedChild record_spawned_child(ChildSlot& slot, posix::Child child) {
    SpawnedChild spawned;
    spawned.stdout_pipe = std::move(child.stdout_pipe);
    spawned.stderr_pipe = std::move(child.stderr_pipe);
    spawned.group = child.pid();
    slot.child = std::move(child);
    return spawned;
}

// The exit's clean-up closes the slot before it stops what is in it, and
// re-arming the clean-up opens it again.
inline void set_child_slot_closed(ChildSlot& slot, bool closed) {
    std::lock_guard lock(slot.mutex);
    slot.closed = closed;
}

inline bool child_slot_closed(ChildSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.closed;
}

// The opening of a stop: marks it requested and takes the child out, so that
// it is signalled and waited for with no lock held. None when nothing runs.
inline std::optional<posix::Child> take_child_to_stop(ChildSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.stop_requested = true;
    return std::exchange(slot.child, std::nullopt);
}

// The texts of a failed check, in the owner's words.
struct ChildCheckTexts {
    std::string_view stopped;      // the child was taken by a stop
    std::string_view disappeared;  // the child went otherwise
    std::string_view what;         // "Error waiting for <what>: ..."
};

// An exit status, and whether a stop was asked for before it was seen.
using ChildExit = std::pair<posix::ExitStatus, bool>;

// A child taken by a stop is `Stopped` (with the owner's stopped text).
enum class ChildErrorKind { Other, Stopped };
using ChildError = Error<ChildErrorKind>;

// One check of the child without waiting: none while it runs; once it has
// ended (the slot is then empty) its exit. A check that fails empties the
// slot too.
inline Result<std::optional<ChildExit>, ChildError> check_child(ChildSlot& slot, const ChildCheckTexts& texts) {
    std::lock_guard lock(slot.mutex);
    if (!slot.child) {
        if (slot.stop_requested) return fail(ChildErrorKind::Stopped, std::string(texts.stopped));
        return fail(std::string(texts.disappeared));
    }
    auto status = slot.child->try_wait();
    if (!status) {
        slot.child.reset();
        return fail(fmt::format("Error waiting for {}: {}", texts.what, status.error()));
    }
    if (!*status) return std::optional<ChildExit>();
    slot.child.reset();
    return std::optional(ChildExit(**status, slot.stop_requested));
}

}  // namespace quon_lumora::backend
