// Asynchronous commands that wait never hold back another command.
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quon_lumora::testing {
namespace {

// 64 health checks against a port that accepts, reads and never answers
// once held every worker, and an unrelated command waited 10 s behind them.
TEST(AsyncDispatch, HungHealthChecksDoNotDelayAnUnrelatedCommand) {
    constexpr int hung = 64;
    auto server = std::make_unique<testing::ScriptedHttpServer>();
    for (int i = 0; i < hung; ++i) server->push(testing::ScriptedAnswer{"", false, true});
    HeadlessApp app;
    std::set<int> checks;
    for (int i = 0; i < hung; ++i) checks.insert(app.send("check_health", Json{{"port", server->port()}}));
    // Every check is now inside its wait on the silent server.
    ASSERT_TRUE(server->wait_requests(hung, 20s));

    const int unrelated = app.send("desktop_update_cleanup_armed");
    auto first = app.wait_line([&](const Json& line) { return line.contains("id"); });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["id"], unrelated) << first->dump();
    EXPECT_EQ((*first)["ok"], true);

    // Closing the held connections ends the checks: each answers once.
    server.reset();
    for (int id : checks) EXPECT_EQ(app.wait_answer(id)["ok"], false) << id;
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
    for (int id : checks) EXPECT_EQ(app.answers_for(id), 1u) << id;
}

}  // namespace
}  // namespace quon_lumora::testing
