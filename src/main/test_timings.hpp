// Test-only: shortened supervision durations, which the entry of a test
// build reads from QUON_LUMORA_TEST_TIMINGS at start-up (see PROTOCOL.md).
// A product build never reads it; without the variable the product's
// durations stand.
#pragma once

#include "base/result.hpp"
#include "supervision/timings.hpp"

#include <string_view>

namespace quon_lumora::main {

// The product's timings with a JSON object of durations in milliseconds
// applied. Unknown keys and bad values are refused whole.
Result<supervision::SupervisionTimings> parse_test_timings(std::string_view json_text);

}  // namespace quon_lumora::main
