// The order of the commands that change the backend's life or the managed
// install: start, stop, install, update and repair (the rows of main's
// command table marked InLine).
//
// Their bodies run as tasks on the blocking pool, which may run two tasks in
// either order; the page sends them one after the other and means that
// order. So each takes a place in line when it arrives (on the thread that
// receives calls, in order) and, before it acts, waits until every earlier
// one has passed the point where its effect on the backend and the install
// is settled: a start once it has answered, a stop once it has stopped, an
// install, update or repair once it holds the install (the runtime launch
// lock) or has been refused.
//
// The install itself is claimed for the whole run of an install, update or
// repair, so a second one in this process is refused with its own
// "already running" text, and a start with the runtime launch lock's text,
// also between a repair's update and its installer; the runtime launch
// lock, which the installer and the update hold for their run and hand on
// to their child, does the same against other processes.
//
// Lock order: the runtime launch lock, then the record's lock. The line has
// a lock of its own, never held while another is taken.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace quon_lumora::supervision {

using backend::ArrivalLine;

// How long a command waits for the ones before it. Each of those is bounded
// well below this; the limit only keeps a fault elsewhere from hanging the
// line.
inline constexpr std::chrono::seconds arrival_turn_limit{180};

class ArrivalPlace {
public:
    ArrivalPlace(std::shared_ptr<backend::ArrivalLine> line, std::uint64_t number);
    ArrivalPlace(const ArrivalPlace&) = delete;
    ArrivalPlace& operator=(const ArrivalPlace&) = delete;
    ~ArrivalPlace();

    // Until every earlier place has passed (or the limit struck).
    void wait_turn(std::chrono::milliseconds limit = arrival_turn_limit);
    // Lets later places go; again, and at destruction, nothing more.
    void pass();

private:
    std::shared_ptr<backend::ArrivalLine> line_;
    std::uint64_t number_;
    bool passed_ = false;
};

// A new place at the end of the line.
std::shared_ptr<ArrivalPlace> arrive(backend::BackendProcess& backend);

// Waits for the caller's turn when it has a place; nothing without one.
void wait_turn(const std::shared_ptr<ArrivalPlace>& place);
void pass(const std::shared_ptr<ArrivalPlace>& place);

// ---- The claim on the install --------------------------------------------

class TreeClaim {
public:
    TreeClaim() = default;
    explicit TreeClaim(backend::BackendProcess* backend) : backend_(backend) {}
    TreeClaim(TreeClaim&& other) noexcept : backend_(std::exchange(other.backend_, nullptr)) {}
    TreeClaim& operator=(TreeClaim&& other) noexcept;
    ~TreeClaim();

private:
    void release();
    backend::BackendProcess* backend_ = nullptr;
};

// The refusal of `asker` while `holder` runs.
std::string_view tree_busy_text(backend::TreeJob asker, backend::TreeJob holder);

// Claims the install for one run; refused with the asker's text while
// another install, update or repair of this process holds it.
Result<TreeClaim> claim_tree(backend::BackendProcess& backend, backend::TreeJob asker);

inline constexpr std::string_view backend_running_before_update_text =
    "The Vireth Lumora backend is still running. Stop it before updating.";

// Run once the runtime launch lock is held, before an installer or update
// changes the install: refused while a backend of this install runs, held
// here, still being stopped (waited for) or recorded live in the owner file
// by another process. The texts name what to do.
Status tree_is_idle(backend::BackendProcess& backend, backend::TreeJob asker);

}  // namespace quon_lumora::supervision
