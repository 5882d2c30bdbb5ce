// The prologue of the tests that need a running backend behind the headless
// program: the managed start on a free loopback port, then the program's
// "server-port" event once it has validated that port.
#pragma once

#include "support/headless_driver.hpp"

#include <chrono>
#include <cstdint>

namespace quon_lumora::testing {

// The port the backend was started and validated on; 0, after a test
// failure that says why, when the start was refused or the event did not
// come within `limit` or named another port.
std::uint16_t start_managed_backend(HeadlessApp& app, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quon_lumora::testing
