/*
 * Picks a free port, asks the program to start its server there, and accepts the start only once
 * the announced port matches.
 */
#include "support/backend_start.hpp"

#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {

std::uint16_t start_managed_backend(HeadlessApp& app, std::chrono::milliseconds limit) {
    const std::uint16_t port = testing::fake_backend::free_loopback_port();
    const Json answer = app.call("start_managed_server", Json{{"port", port}}, "main", limit);
    // Success is an "ok" key holding null; contains() comes first because a const Json must not be
    // indexed by a missing key.
    if (!answer.contains("ok") || !answer["ok"].is_null()) {
        ADD_FAILURE() << "the start was refused: " << answer.dump();
        return 0;
    }
    const auto announced = app.wait_event("server-port", limit);
    if (!announced) {
        ADD_FAILURE() << "no server-port event; log:\n" << app.stderr_text();
        return 0;
    }
    if (*announced != Json(port)) {
        ADD_FAILURE() << "server-port named " << announced->dump() << ", not " << port;
        return 0;
    }
    return port;
}

}  // namespace quon_lumora::testing
