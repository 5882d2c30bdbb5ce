// Test-only: shortened supervision durations for the headless program, read
// from QUON_LUMORA_TEST_TIMINGS at start-up (see PROTOCOL.md). The GTK
// program never reads it; without the variable the product's durations
// stand.
#pragma once

#include "base/result.hpp"

#include <string_view>

namespace quon_lumora::main {

inline constexpr std::string_view TEST_TIMINGS_ENV = "QUON_LUMORA_TEST_TIMINGS";

// Applies a JSON object of durations in milliseconds to the launch and
// health-watchdog defaults. Unknown keys and bad values are refused whole.
Status apply_test_timings(std::string_view json_text);

// Reads the variable and applies it; a bad value is logged and ignored.
void apply_test_timings_from_environment();

}  // namespace quon_lumora::main
