// What the owner-aware sweep over the candidate ports writes to the log: a
// port where nothing listens is no backend and no news; a port that
// answered wrongly is told, once, by its number.
#include "ownership/probe.hpp"

#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quon_lumora::ownership::desktop_backend_owner {
namespace {

using namespace std::chrono_literals;
using quon_lumora::testing::http_answer;
using quon_lumora::testing::ScriptedHttpServer;
using quon_lumora::testing::captured_log;
using quon_lumora::testing::clear_captured_log;

// Runs the owner probe against ports chosen by the test and then reads the captured log. A made-up
// owner record, whose path does not exist, serves as the backend to look for, so a sweep ends in
// "owned_backend_not_found" whatever the ports do. The log capture is shared by the tests, so each
// one clears it right before its probe; lines left by earlier work would otherwise be counted. The
// tests then filter the lines by a text and judge how many there are and which port they name.
BackendOwnerState some_owner() {
    BackendOwnerState state;
    state.path = "/nonexistent/desktop_backend.json";
    state.metadata.kind = "tauri";
    state.metadata.token_sha256 = std::string(64, 'a');
    state.metadata.lumora_root_id = std::string(64, 'b');
    return state;
}

std::vector<std::string> lines_naming(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : captured_log())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(OwnerSweepLog, EmptyPortsAreNoNews) {
    ProbeOptions options;
    options.timeout = 2s;
    // These ports were free when asked for and nothing is started on them, so the sweep meets no
    // listener.
    for (int i = 0; i < 5; ++i) options.candidate_ports.push_back(testing::fake_backend::free_loopback_port());
    clear_captured_log();
    auto probe = probe_owned_backend_state_with_timeout(some_owner(), std::nullopt, options);
    EXPECT_EQ(probe.reason, "owned_backend_not_found");
    EXPECT_TRUE(lines_naming("liveness error").empty()) << joined(captured_log());
}

TEST(OwnerSweepLog, APortThatAnsweredWronglyIsToldOnceByItsNumber) {
    ScriptedHttpServer garbled;
    garbled.push(http_answer(200, "{not json"));
    ProbeOptions options;
    options.timeout = 2s;
    std::vector<std::uint16_t> empty;
    for (int i = 0; i < 4; ++i) empty.push_back(testing::fake_backend::free_loopback_port());
    // The answering port stands in the middle, so the sweep has to get past silent ports both
    // before and after it.
    options.candidate_ports = {empty[0], empty[1], garbled.port(), empty[2], empty[3]};
    clear_captured_log();
    auto probe = probe_owned_backend_state_with_timeout(some_owner(), std::nullopt, options);
    EXPECT_EQ(probe.reason, "owned_backend_not_found");

    const auto told = lines_naming("liveness error");
    // This must be an ASSERT, since front() below needs at least one line.
    ASSERT_EQ(told.size(), 1u) << joined(captured_log());
    EXPECT_NE(told.front().find(fmt::format("port {} after liveness error", garbled.port())), std::string::npos)
        << told.front();
    // rfind with position 0 is a prefix test: the line has to begin with the level.
    EXPECT_EQ(told.front().rfind("WARN ", 0), 0u) << told.front();
    for (const auto port : empty) {
        EXPECT_EQ(told.front().find(std::to_string(port)), std::string::npos) << told.front();
    }
}

TEST(OwnerSweepLog, TheOnePortAskedAboutIsToldEvenWhenNothingListens) {
    const auto port = testing::fake_backend::free_loopback_port();
    ProbeOptions options;
    options.timeout = 2s;
    // With one port named in the call, silence there is itself the answer and has to be logged,
    // unlike in a sweep.
    clear_captured_log();
    (void)probe_owned_backend_state_with_timeout(some_owner(), port, options);
    EXPECT_FALSE(lines_naming(fmt::format("skipped port {} after liveness error", port)).empty())
        << joined(captured_log());
}

}  // namespace
}  // namespace quon_lumora::ownership::desktop_backend_owner
