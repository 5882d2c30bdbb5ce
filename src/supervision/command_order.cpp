/*
 * Keeps the line as a sorted set of numbers: arriving inserts the next number, passing erases it,
 * and a command may act once no smaller number is left. The claim on the install is one optional
 * field of the backend record, set by claim_tree and reset when the owning TreeClaim is destroyed.
 * Both are given up by destructors, so a command that returns early frees its place and its claim.
 * tree_is_idle checks for a live backend and takes no claim itself.
 */
#include "supervision/command_order.hpp"

#include "base/log.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "supervision/launch.hpp"
#include "supervision/server_control.hpp"

#include <fmt/format.h>

namespace quon_lumora::supervision {

ArrivalPlace::ArrivalPlace(std::shared_ptr<backend::ArrivalLine> line, std::uint64_t number)
    : line_(std::move(line)), number_(number) {}

ArrivalPlace::~ArrivalPlace() { pass(); }

void ArrivalPlace::wait_turn(std::chrono::milliseconds limit) {
    std::unique_lock lock(line_->mutex);
    // With 4, 5 and 6 waiting, 5 holds until 4 is erased and the set begins with 5. If 5 passes
    // before 4, 6 still waits for 4.
    const bool turn = line_->passed.wait_for(
        lock, limit, [&] { return line_->waiting.empty() || *line_->waiting.begin() >= number_; });
    if (!turn) log::warn("A command waited {} ms for the commands before it; going on without them", limit.count());
}

void ArrivalPlace::pass() {
    {
        std::lock_guard lock(line_->mutex);
        if (passed_) return;
        passed_ = true;
        line_->waiting.erase(number_);
    }
    line_->passed.notify_all();
}

std::shared_ptr<ArrivalPlace> arrive(backend::BackendProcess& backend) {
    std::shared_ptr<backend::ArrivalLine> line;
    {
        std::lock_guard lock(backend.mutex);
        if (!backend.arrivals) backend.arrivals = std::make_shared<backend::ArrivalLine>();
        line = backend.arrivals;
    }
    std::uint64_t number = 0;
    {
        // Number and insertion share one lock; otherwise a later arrival could miss an earlier
        // number in the set and go first.
        std::lock_guard lock(line->mutex);
        number = line->next++;
        line->waiting.insert(number);
    }
    return std::make_shared<ArrivalPlace>(std::move(line), number);
}

void wait_turn(const std::shared_ptr<ArrivalPlace>& place) {
    if (place) place->wait_turn();
}

void pass(const std::shared_ptr<ArrivalPlace>& place) {
    if (place) place->pass();
}

TreeClaim& TreeClaim::operator=(TreeClaim&& other) noexcept {
    if (this != &other) {
        release();
        backend_ = std::exchange(other.backend_, nullptr);
    }
    return *this;
}

TreeClaim::~TreeClaim() { release(); }

// Takes the record's lock, so a live claim must not be destroyed while the caller holds it. The
// claim keeps a raw pointer, so the record must outlive it.
void TreeClaim::release() {
    if (backend_ == nullptr) return;
    std::lock_guard lock(backend_->mutex);
    backend_->tree_job.reset();
    backend_ = nullptr;
}

std::string_view tree_busy_text(backend::TreeJob asker, backend::TreeJob holder) {
    switch (asker) {
        case backend::TreeJob::Install:
            if (holder == backend::TreeJob::Update) return install::update::update_already_running_text;
            if (holder == backend::TreeJob::Repair) return "Repair is already running.";
            return install::install_already_running_text;
        case backend::TreeJob::Update:
            if (holder == backend::TreeJob::Install) return "Cannot update while installation is in progress.";
            if (holder == backend::TreeJob::Repair) return "Repair is already running.";
            return install::update::update_already_running_text;
        case backend::TreeJob::Repair:
            if (holder == backend::TreeJob::Install) return "Cannot repair while installation is in progress.";
            return "Repair is already running.";
    }
    return install::install_already_running_text;
}

Result<TreeClaim> claim_tree(backend::BackendProcess& backend, backend::TreeJob asker) {
    std::lock_guard lock(backend.mutex);
    if (backend.exiting) return fail(std::string(backend::quitting_text));
    if (backend.tree_job) return fail(std::string(tree_busy_text(asker, *backend.tree_job)));
    backend.tree_job = asker;
    // This temporary is destroyed with the lock still held; moving it into the result nulled its
    // pointer, so its release returns before locking.
    return TreeClaim(&backend);
}

Status tree_is_idle(backend::BackendProcess& backend, backend::TreeJob asker) {
    {
        // The wait gives up the lock, so a stop can finish meanwhile. Its result is not needed:
        // after a time-out the stopping list is still not empty and the test below refuses.
        std::unique_lock lock(backend.mutex);
        // A stop in progress ends its backend within its bounds.
        backend.stop_finished.wait_for(lock, backend::start_waits_for_stop,
                                       [&] { return backend.stopping.empty() || backend.exiting; });
        if (backend.exiting) return fail(std::string(backend::quitting_text));
        if (backend.handle || !backend.stopping.empty()) {
            return fail(std::string(asker == backend::TreeJob::Install ? backend_still_running_text
                                                                       : backend_running_before_update_text));
        }
    }
    // The remedy is decided in one place, the launch's.
    if (auto orphan = ownership::desktop_backend_owner::live_recorded_backend())
        return fail(orphan_refusal_for_change(*orphan));
    return {};
}

}  // namespace quon_lumora::supervision
