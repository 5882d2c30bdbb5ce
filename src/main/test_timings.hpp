// Test-only: shortened supervision durations, read from
// QUON_LUMORA_TEST_TIMINGS at start-up (see PROTOCOL.md). A product build
// never reads it; without the variable the product's durations stand.
#pragma once

#include "base/result.hpp"
#include "supervision/timings.hpp"

#include <string_view>

namespace quon_lumora::main {

inline constexpr std::string_view test_timings_env = "QUON_LUMORA_TEST_TIMINGS";

// The product's timings with a JSON object of durations in milliseconds
// applied. Unknown keys and bad values are refused whole.
Result<supervision::SupervisionTimings> parse_test_timings(std::string_view json_text);

#ifdef QUON_LUMORA_TEST_SWITCHES
// The timings the variable asks for; a bad value is reported and ignored,
// and without the variable they are the product's.
supervision::SupervisionTimings test_timings_from_environment();
#endif

}  // namespace quon_lumora::main
