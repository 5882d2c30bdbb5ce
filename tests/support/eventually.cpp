/*
 * Polls a condition with doubling pauses; by default 0.2, 0.4, 0.8 and so on to 12.8 ms, then 20
 * ms.
 */
#include "support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace quon_lumora::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    std::chrono::microseconds pause{200};
    const std::chrono::microseconds longest = std::max<std::chrono::microseconds>(interval, pause);
    for (;;) {
        if (condition()) return true;
        const auto now = Clock::now();
        if (now >= end) return false;
        // Cut to the time left, so the last look falls at the deadline, not a full pause later.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
        pause = std::min(pause * 2, longest);
    }
}

}  // namespace quon_lumora::testing
