/*
 * Counts cancellations under the notify mutex before waking the waiters, so a woken sign-in
 * already finds the count changed.
 */
#include "vireth_account.hpp"

namespace quon_lumora::vireth_account {

void VirethAccountState::cancel_waiting_sign_ins() {
    {
        std::lock_guard lock(notify_mutex_);
        ++cancellations_;
    }
    notifier_.notify_all();
}

std::uint64_t VirethAccountState::cancellations() const {
    std::lock_guard lock(notify_mutex_);
    return cancellations_;
}

}  // namespace quon_lumora::vireth_account
