// Account sign-in state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quon_lumora::vireth_account {

// One permit serialises the token exchange, the status query and the sign-out;
// the notifier wakes a sign-in that waits, which then ends with "cancelled".
class VirethAccountState {
public:
    std::mutex& account_lock() { return account_lock_; }

    // Wakes every sign-in that waits now.
    void cancel_waiting_sign_ins();
    // The number of cancellations so far; a waiting sign-in compares it with
    // the value it saw when it started waiting.
    std::uint64_t cancellations() const;
    std::mutex& notify_mutex() { return notify_mutex_; }
    std::condition_variable& notifier() { return notifier_; }

private:
    std::mutex account_lock_;
    mutable std::mutex notify_mutex_;
    std::condition_variable notifier_;
    std::uint64_t cancellations_ = 0;
};

}  // namespace quon_lumora::vireth_account
