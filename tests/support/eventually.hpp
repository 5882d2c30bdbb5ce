// The one way a test waits for a state nothing announces: the condition is
// looked at again with a short, growing pause between looks until it holds
// or the deadline passes. The pause is only the gap between looks, never
// the thing waited for, and the deadlines are generous, since the suite
// must also pass on a machine busy with other work.
#pragma once

#include "support/deadlines.hpp"

#include <chrono>
#include <functional>

namespace quon_lumora::testing {

// The longest a test waits for a state by default.
inline constexpr std::chrono::milliseconds EVENTUALLY_DEADLINE = WAIT_DEADLINE;
// The longest pause between two looks.
inline constexpr std::chrono::milliseconds EVENTUALLY_INTERVAL{20};

// Whether `condition` held before `deadline` had passed. It is looked at
// once more at the deadline, so a state reached during the last pause
// counts. The pause starts at a fraction of a millisecond and doubles up to
// `interval`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = EVENTUALLY_DEADLINE,
                std::chrono::milliseconds interval = EVENTUALLY_INTERVAL);

}  // namespace quon_lumora::testing
