// The page sends its calls without waiting for each other: two of them
// that each spawn the backend tool (or the backend) under the runtime lock
// must take turns, not refuse each other as if another process held it.
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

namespace quon_lumora::testing {
namespace {

using testing::fake_backend::FakeBackend;

// Sends two calls back to back to a headless app, then collects both answers and judges each one
// in the light of the other call. The list of pairs crosses the five calls into 15 unordered
// combinations, and a test runs every one for two rounds. Both sends must come before the first
// wait, or the calls would no longer overlap. The rounds share one home directory, so the second
// meets whatever the first left there.
constexpr std::string_view lock_busy_words = "installation is modifying the managed environment";

// A new value needs a case in call_name, send and fault, and an entry in the list in every_pair,
// which is written by hand.
enum class Call { Preflight, InstallStatus, DesktopAuth, Start, Health };

std::string call_name(Call call) {
    switch (call) {
        case Call::Preflight: return "preflight";
        case Call::InstallStatus: return "install_status";
        case Call::DesktopAuth: return "desktop_auth";
        case Call::Start: return "start";
        case Call::Health: return "health";
    }
    return "unknown";
}

int send(HeadlessApp& app, Call call, std::uint16_t port) {
    switch (call) {
        case Call::Preflight: return app.send("desktop_preflight");
        case Call::InstallStatus: return app.send("check_install_status");
        case Call::DesktopAuth: return app.send("desktop_auth");
        case Call::Start: return app.send("start_managed_server", Json{{"port", port}});
        case Call::Health: return app.send("check_health", Json{{"port", port}});
    }
    return -1;
}

// What is wrong with the answer of `call`, sent beside `other`; empty when
// it is right. No answer may blame the runtime lock: no other process
// holds it.
std::string fault(Call call, Call other, const Json& answer) {
    // The search covers the whole serialized answer, so the lock wording is found whichever field
    // carries it.
    const std::string text = answer.dump();
    if (text.find(lock_busy_words) != std::string::npos) return "refused by the lock: " + text;
    switch (call) {
        case Call::Preflight:
            if (!answer.contains("ok")) return "preflight failed: " + text;
            if (answer["ok"]["disposition"] == "managed_stale") return "the install looked stale: " + text;
            return {};
        case Call::InstallStatus:
            // A missing "ok" reads as null here and so counts as a failure too.
            if (answer.value("ok", Json()) != Json(true)) return "the install check failed: " + text;
            return {};
        case Call::Start:
            // Of two starts one runs the backend; the other finds it held.
            if (other == Call::Start) return {};
            // Success is an "ok" that is null, so the default has to be something else: with
            // false, an answer holding only an error is reported as a fault.
            if (answer.value("ok", Json(false)) != Json(nullptr)) return "the start failed: " + text;
            return {};
        case Call::DesktopAuth:
        case Call::Health: return {};
    }
    return {};
}

struct Pair {
    Call first;
    Call second;
};

class ConcurrentToolCalls : public ::testing::TestWithParam<Pair> {
protected:
    void SetUp() override { testing::fake_backend::set_up_fake_backend(home_.path(), fake_); }
    void TearDown() override {
        // The negative pid signals the whole process group, so children of a recorded call die
        // with it. A group that is already gone only makes kill fail, which is ignored.
        for (const auto& call : fake_.records("call")) ::kill(-call["pgid"].get<pid_t>(), SIGKILL);
    }

    TempDir home_{"ql-concurrent-calls"};
    FakeBackend fake_;
};

TEST_P(ConcurrentToolCalls, EachAnswerIsRight) {
    const auto [first, second] = GetParam();
    constexpr int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        HeadlessOptions options;
        options.home = home_.path();
        HeadlessApp app(options);
        const std::uint16_t port = testing::fake_backend::free_loopback_port();
        const int a = send(app, first, port);
        const int b = send(app, second, port);
        const Json answer_a = app.wait_answer(a, 90s);
        const Json answer_b = app.wait_answer(b, 90s);
        EXPECT_EQ(fault(first, second, answer_a), "") << "round " << round << "\n" << app.stderr_text();
        EXPECT_EQ(fault(second, first, answer_b), "") << "round " << round << "\n" << app.stderr_text();
        EXPECT_FALSE(app.stderr_text().find("the runtime lock is held by another process") != std::string::npos)
            << "round " << round;
        // fault lets two starts pass whatever they answer, so this is where at least one of them
        // is required to have succeeded.
        if (first == Call::Start && second == Call::Start) {
            EXPECT_TRUE(answer_a.value("ok", Json(false)).is_null() || answer_b.value("ok", Json(false)).is_null())
                << answer_a.dump() << " " << answer_b.dump();
        }
        // End of input makes the app leave. It has to be gone before the next round starts another
        // one on the same home.
        app.close_stdin();
        EXPECT_TRUE(app.wait_exit(60s)) << app.stderr_text();
    }
}

std::vector<Pair> every_pair() {
    const std::vector<Call> calls = {Call::Preflight, Call::InstallStatus, Call::DesktopAuth, Call::Start,
                                     Call::Health};
    std::vector<Pair> pairs;
    // Starting j at i pairs a call with itself and leaves out mirrored pairs: 5 + 4 + 3 + 2 + 1 =
    // 15.
    for (std::size_t i = 0; i < calls.size(); ++i)
        for (std::size_t j = i; j < calls.size(); ++j) pairs.push_back({calls[i], calls[j]});
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(EveryPair, ConcurrentToolCalls, ::testing::ValuesIn(every_pair()), [](const auto& info) {
    return call_name(info.param.first) + "_and_" + call_name(info.param.second);
});

}  // namespace
}  // namespace quon_lumora::testing
