/*
 * Keeps the record of the one backend this run holds, either a child it started or one adopted
 * from an earlier run, along with recent output lines. The functions that take the record lock its
 * mutex themselves for the whole check and change, so callers must not hold it already. An
 * adoption into an empty record raises the generation and resets what the last backend left. Later
 * calls pass that generation back, and a call with an outdated one changes nothing.
 */
#include "backend/backend.hpp"

#include "base/log.hpp"

#include <chrono>

namespace quon_lumora::backend {


// ---- BoundedLines ------------------------------------------------------------

BoundedLines::BoundedLines(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { ring_.reserve(capacity_); }

void BoundedLines::push(std::string line) {
    if (ring_.size() < capacity_) {
        ring_.push_back(std::move(line));
        ++size_;
        return;
    }
    // Full: the slot of the oldest line takes the new one.
    ring_[start_] = std::move(line);
    // With capacity 3 and a, b, c held, d lands in slot 0 and the start moves to 1, so the order
    // reads b, c, d.
    start_ = (start_ + 1) % capacity_;
}

void BoundedLines::clear() {
    ring_.clear();
    // Pushes fill an emptied ring from slot 0 again, so a start left elsewhere would list the
    // lines out of order.
    start_ = 0;
    size_ = 0;
}

std::vector<std::string> BoundedLines::lines() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(start_ + i) % ring_.size()]);
    return out;
}

// ---- the handle ------------------------------------------------------------

bool OwnedBackendHandle::Adopted::same_backend(const Adopted& other) const {
    // Pids and ports get reused, so neither alone tells that it is the same process.
    return port == other.port && pid == other.pid && generation == other.generation;
}

// The pointer leads into this handle and dies with it; null means a spawned child without owner
// state.
const BackendOwnerState* OwnedBackendHandle::owner() const {
    if (const auto* s = as_spawned()) return s->owner ? &*s->owner : nullptr;
    return &std::get<Adopted>(value).owner;
}

std::uint32_t OwnedBackendHandle::pid() const {
    if (const auto* s = as_spawned()) return s->pid;
    return std::get<Adopted>(value).pid;
}

std::optional<std::uint16_t> OwnedBackendHandle::port() const {
    if (const auto* s = as_spawned()) return s->reported_port;
    return std::get<Adopted>(value).port;
}

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void OwnedBackendHandle::set_reported_port(std::uint16_t port) {
    auto* spawned = as_spawned();
    if (spawned == nullptr) return;
    spawned->reported_port = port;
    if (!spawned->owner) return;
    spawned->owner->metadata.port = port;
    spawned->owner->metadata.updated_at_ms = unix_millis_now();
    if (auto written = spawned->owner->write(); !written)
        log::warn("Could not update desktop backend owner metadata: {}", written.error());
}

void remove_owner_metadata(OwnedBackendHandle handle) {
    // The path belongs to the handle, which as a by-value parameter lives until the removal is
    // done.
    if (const auto* state = handle.owner()) remove_metadata_file(state->path);
    // The handle, and a spawned child's handle with it, ends here unsignalled.
}

// ---- the record ------------------------------------------------------------

std::shared_ptr<BackendProcess> new_backend_state() { return std::make_shared<BackendProcess>(); }

void set_exiting(BackendProcess& backend, bool exiting) {
    {
        // Changing the flag under the mutex means a start that checks it there before waiting
        // cannot miss the wake-up.
        std::lock_guard lock(backend.mutex);
        backend.exiting = exiting;
    }
    // A start waiting for a stop gives up at once.
    backend.stop_finished.notify_all();
}

bool is_exiting(BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    return backend.exiting;
}

std::vector<std::uint16_t> stopping_ports(BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    std::vector<std::uint16_t> ports;
    for (const auto& stopping : backend.stopping)
        if (stopping.port) ports.push_back(*stopping.port);
    return ports;
}

bool is_being_stopped(BackendProcess& backend, std::uint32_t pid) {
    std::lock_guard lock(backend.mutex);
    for (const auto& stopping : backend.stopping)
        if (stopping.pid == pid) return true;
    return false;
}

Result<AdoptionOutcome> adopt_verified_backend(BackendProcess& backend, VerifiedOwnedBackend verified) {
    std::lock_guard lock(backend.mutex);
    if (!backend.handle) {
        // Raised so that workers of an earlier generation fail their checks against the new
        // handle.
        backend.generation += 1;
        backend.reported_port = verified.port;
        backend.log_lines.clear();
        backend.stop_requested = false;
        backend.start_timed_out = false;
        backend.backend_log.reset();
        backend.adopted_watchdog_generation.reset();
        backend.handle = OwnedBackendHandle::adopted(OwnedBackendHandle::Adopted{
            .owner = std::move(verified.owner),
            .generation = verified.generation,
            .pid = verified.backend_pid,
            .port = verified.port,
        });
        // The caller gets the record's generation; the handle keeps the owner file's, and the two
        // can differ.
        return AdoptionOutcome{backend.generation, true};
    }
    const auto& held = *backend.handle;
    // Only the port decides: with a backend held on 8000, one verified on 8000 counts as already
    // held and one on 8001 is refused. A spawned child with no reported port matches none.
    const bool same_port = held.is_adopted() ? held.as_adopted()->port == verified.port
                                             : held.as_spawned()->reported_port == verified.port;
    if (!same_port) return fail(std::string(backend_already_running_text));
    backend.reported_port = verified.port;
    return AdoptionOutcome{backend.generation, false};
}

Result<std::optional<OwnedBackendSnapshot>> owned_backend_snapshot(BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    if (!backend.handle) return std::optional<OwnedBackendSnapshot>{};
    const auto& held = *backend.handle;
    OwnedBackendSnapshot snapshot;
    // Copied, since a pointer into the handle could dangle once the lock is released.
    if (const auto* state = held.owner()) snapshot.owner = *state;
    snapshot.generation = backend.generation;
    snapshot.port = held.port();
    snapshot.adopted = held.is_adopted();
    return std::optional<OwnedBackendSnapshot>(std::move(snapshot));
}

bool clear_adopted_backend_if_current(BackendProcess& backend, std::uint64_t generation,
                                      std::optional<std::uint16_t> port, std::string_view reason) {
    std::lock_guard lock(backend.mutex);
    if (backend.generation != generation || !backend.handle) return false;
    const auto* adopted = backend.handle->as_adopted();
    if (adopted == nullptr) return false;
    if (port && adopted->port != *port) return false;
    log::warn("Clearing adopted backend state after {}", reason);
    backend.handle.reset();  // the owner file stays
    // The generation stays as it is; checks that still carry it fail on the missing handle until
    // the next install raises it.
    backend.reported_port.reset();
    backend.backend_log.reset();
    backend.adopted_watchdog_generation.reset();
    return true;
}

bool claim_adopted_watchdog_if_current(BackendProcess& backend, std::uint64_t generation) {
    std::lock_guard lock(backend.mutex);
    if (backend.generation != generation || !backend.handle || !backend.handle->is_adopted()) return false;
    // A second claim for the same generation gets false until the first is cleared, which keeps
    // two watchdogs from running side by side.
    if (backend.adopted_watchdog_generation == generation) return false;
    backend.adopted_watchdog_generation = generation;
    return true;
}

void clear_adopted_watchdog_if_current(BackendProcess& backend, std::uint64_t generation) {
    std::lock_guard lock(backend.mutex);
    // A watchdog that ends late leaves a newer one's claim alone.
    if (backend.generation == generation && backend.adopted_watchdog_generation == generation)
        backend.adopted_watchdog_generation.reset();
}

bool record_owned_backend_port_if_current(BackendProcess& backend, std::uint64_t generation, std::uint16_t port) {
    std::lock_guard lock(backend.mutex);
    if (backend.generation != generation || !backend.handle) return false;
    if (const auto* adopted = backend.handle->as_adopted()) {
        // An adopted backend was verified on one port, so another port is refused rather than
        // recorded.
        if (adopted->port != port) return false;
        backend.reported_port = port;
        return true;
    }
    backend.reported_port = port;
    // Record and handle change under one lock; for a child with owner state this includes the
    // owner file's rewrite.
    backend.handle->set_reported_port(port);
    return true;
}

Result<bool> has_owned_backend(BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    return backend.handle.has_value();
}

Result<std::optional<std::uint16_t>> owned_backend_port(BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    if (!backend.handle) return std::optional<std::uint16_t>{};
    return backend.handle->port();
}

Result<bool> native_path_leases_usable(BackendProcess& backend) {
    // The snapshot takes and releases the lock itself; holding it here as well would deadlock, as
    // the mutex is not recursive.
    QL_TRY_ASSIGN(auto snapshot, owned_backend_snapshot(backend));
    return snapshot.has_value() && !snapshot->adopted;
}

}  // namespace quon_lumora::backend
