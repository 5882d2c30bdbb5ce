// How long a test waits, in one place. A test waits only for something that
// happens on its own (a child's answer, a page's report, a file a process
// writes), and each wait's deadline is how long one such thing may take on
// a machine loaded well beyond its cores. The sanitizer trees scale it
// (QUON_LUMORA_TEST_TIME_SCALE): the code under test runs several times
// slower there. ctest's time-out of each test is made from the same figures
// (tests/CMakeLists.txt), so a test that waits for a few things in turn
// never nears it.
#pragma once

#include <chrono>

namespace quon_lumora::testing {

inline constexpr int TIME_SCALE = QUON_LUMORA_TEST_TIME_SCALE;

// The longest a test waits for one thing.
inline constexpr std::chrono::milliseconds WAIT_DEADLINE{QUON_LUMORA_TEST_DEADLINE_MS * TIME_SCALE};

}  // namespace quon_lumora::testing
