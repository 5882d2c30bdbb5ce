// The one record of the backend this run supervises. Every piece of
// supervision and ownership code reads and changes the backend's state only
// through it: the launch installs a child it started, the preflight a
// verified backend of an earlier run, the output readers append output and
// notice the exit, the port validation records the port, the watchdogs and
// the stop end it.
//
// The run generation fences asynchronous workers: each is created with the
// generation current at its creation and acts on the record only while that
// generation is still the record's. It is raised by one in exactly two
// places: a launch that finds no handle held, and an adoption that installs a
// new handle.
//
// C++ mutexes carry no "poisoned" state: a holder that failed released the
// lock while unwinding, so the operations proceed with the record as it was
// left. The fallible operations keep their error result (the text below) so
// that callers treat a broken record uniformly.
//
// Lock order: the record's lock may be held while the diagnostics lock is
// taken, never the reverse.
#pragma once

#include "backend/child_slot.hpp"
#include "backend/owner_file.hpp"
#include "base/result.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_lumora {

// Process-wide: set while a stop of the backend is wanted, so the start and
// health watchdogs end instead of acting.
struct ShutdownFlag {
    std::atomic<bool> value{false};
};

}  // namespace quon_lumora

namespace quon_lumora::backend {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";
inline constexpr std::string_view backend_already_running_text = "Backend is already running.";
inline constexpr std::size_t backend_log_line_capacity = 1000;

// The newest `capacity` lines; the oldest is dropped when one more arrives.
class BoundedLines {
public:
    explicit BoundedLines(std::size_t capacity = backend_log_line_capacity);
    void push(std::string line);
    void clear();
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // Oldest first.
    std::vector<std::string> lines() const;

private:
    std::size_t capacity_;
    std::vector<std::string> ring_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

struct OwnedBackendHandle {
    // A child this run started, leader of its own process group. Its output
    // pipes were taken out at spawn and belong to the output readers.
    struct Spawned {
        std::optional<BackendOwnerState> owner;
        posix::Child child;
        std::uint64_t generation = 0;  // the record's, at the launch
        std::optional<std::uint16_t> reported_port;
        std::uint32_t pid = 0;
    };
    // A verified backend of an earlier run; never signalled by pid.
    struct Adopted {
        BackendOwnerState owner;
        std::uint64_t generation = 0;  // the owner file's, not the record's
        std::uint32_t pid = 0;         // the owner file's backend pid
        std::uint16_t port = 0;        // where it was verified

        // Same port, pid and recorded generation.
        bool same_backend(const Adopted& other) const;
    };

    std::variant<Spawned, Adopted> value;

    static OwnedBackendHandle spawned(Spawned spawned) { return {std::move(spawned)}; }
    static OwnedBackendHandle adopted(Adopted adopted) { return {std::move(adopted)}; }

    bool is_adopted() const { return std::holds_alternative<Adopted>(value); }
    Spawned* as_spawned() { return std::get_if<Spawned>(&value); }
    const Spawned* as_spawned() const { return std::get_if<Spawned>(&value); }
    Adopted* as_adopted() { return std::get_if<Adopted>(&value); }
    const Adopted* as_adopted() const { return std::get_if<Adopted>(&value); }

    const BackendOwnerState* owner() const;
    std::uint32_t pid() const;
    // An adopted handle's port, a spawned handle's validated port.
    std::optional<std::uint16_t> port() const;

    // The caller holds the record lock. Nothing for an adopted handle. For a
    // spawned one: its port, and with owner state the owner file's `port` and
    // `updated_at_ms`, rewritten (a failure is only logged).
    void set_reported_port(std::uint16_t port);
};

// Removes the owner file when the handle has owner state, then releases the
// handle (a spawned child is not signalled).
void remove_owner_metadata(OwnedBackendHandle handle);

struct OwnedBackendSnapshot {
    std::optional<BackendOwnerState> owner;
    std::uint64_t generation = 0;  // the record's
    std::optional<std::uint16_t> port;
    bool adopted = false;
};

// The places the command order has handed out, and those not yet passed.
struct ArrivalLine {
    std::mutex mutex;
    std::condition_variable passed;
    std::uint64_t next = 0;
    std::set<std::uint64_t> waiting;
};

// A spawned child whose stop is at work: the leader of its process group,
// where it serves, and the owner file that names it.
struct StoppingBackend {
    std::uint32_t pid = 0;
    std::optional<std::uint16_t> port;  // validated, else requested
    std::optional<BackendOwnerState> owner;
};

// What holds the managed install for its whole run.
enum class TreeJob { Install, Update, Repair };

struct BackendProcess {
    std::mutex mutex;
    BoundedLines log_lines{backend_log_line_capacity};
    // The phase-log handle of the current session; only for a child this run
    // started.
    std::optional<diagnostics::BackendLog> backend_log;
    std::optional<OwnedBackendHandle> handle;
    std::uint64_t generation = 0;
    std::optional<std::uint16_t> reported_port;
    bool stop_requested = false;
    bool start_timed_out = false;
    std::optional<std::uint64_t> adopted_watchdog_generation;
    // Spawned children taken out of the record that are still being stopped
    // (by the stop command, a watchdog or an abandoned launch): a start waits
    // for `stop_finished` so the new child can bind its port and the old
    // one's owner file is not mistaken for a backend nobody here controls;
    // the way out of the process finishes what is left of them; and their
    // ports are this run's, not backends to attach to.
    std::vector<StoppingBackend> stopping;
    std::condition_variable stop_finished;
    // The install, update or repair of this process that holds the install.
    std::optional<TreeJob> tree_job;
    // The process has begun to exit: a launch or a claim of the install
    // checks it under `mutex` and is refused with `quitting_text`, so the
    // clean-up's stop sees every child started before it.
    bool exiting = false;
    // The line of the commands that change the backend's life; made at the
    // first arrival.
    std::shared_ptr<ArrivalLine> arrivals;
};

// How long a start waits for a stop that is still running.
inline constexpr std::chrono::seconds start_waits_for_stop{30};
inline constexpr std::string_view backend_still_stopping_text =
    "The previous backend is still stopping. Try again in a moment.";

std::shared_ptr<BackendProcess> new_backend_state();

// Sets or clears the exit's mark (the clean-up sets it before its stops;
// re-arming the clean-up clears it).
void set_exiting(BackendProcess& backend, bool exiting);
bool is_exiting(BackendProcess& backend);

// The ports of the children still being stopped; the caller does not hold
// the record's lock.
std::vector<std::uint16_t> stopping_ports(BackendProcess& backend);
// Whether a stop is still at work on the child with that pid.
bool is_being_stopped(BackendProcess& backend, std::uint32_t pid);

struct AdoptionOutcome {
    std::uint64_t generation = 0;
    bool installed = false;  // false: the same backend was already held
};

// The preflight's adoption of a verified backend of an earlier run.
Result<AdoptionOutcome> adopt_verified_backend(BackendProcess& backend, VerifiedOwnedBackend verified);

Result<std::optional<OwnedBackendSnapshot>> owned_backend_snapshot(BackendProcess& backend);

// Clears an adopted handle of this generation (and on this port, when given);
// never a spawned one. The owner file is left in place.
bool clear_adopted_backend_if_current(BackendProcess& backend, std::uint64_t generation,
                                      std::optional<std::uint16_t> port, std::string_view reason);

// At most one adopted-backend health watchdog per generation.
bool claim_adopted_watchdog_if_current(BackendProcess& backend, std::uint64_t generation);
void clear_adopted_watchdog_if_current(BackendProcess& backend, std::uint64_t generation);

bool record_owned_backend_port_if_current(BackendProcess& backend, std::uint64_t generation, std::uint16_t port);

Result<bool> has_owned_backend(BackendProcess& backend);
Result<std::optional<std::uint16_t>> owned_backend_port(BackendProcess& backend);

// Whether the held backend received this run's path-lease secret: true only
// for a child this run started.
Result<bool> native_path_leases_usable(BackendProcess& backend);

// Unix milliseconds, 0 before 1970.
std::uint64_t unix_millis_now();

}  // namespace quon_lumora::backend
