// Requests the headless program must answer even though their arguments are
// wrong: a repeated key (the GTK bridge refuses such a body with an answer
// too) and an ill-typed value, whose error quotes only a short prefix.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(HeadlessRequests, RepeatedArgumentKeysAreRefusedWithAnAnswer) {
    HeadlessApp app;
    app.send_line(R"({"id":7,"cmd":"set_launch_at_login","window":"main","args":{"enabled":true,"enabled":false}})");
    const Json answer = app.wait_answer(7);
    EXPECT_EQ(answer,
              (Json{{"id", 7}, {"err", "invalid args for command `set_launch_at_login`: duplicate key `enabled`"}}));
    // Deeper in the arguments, or elsewhere below the top level.
    app.send_line(R"({"id":8,"cmd":"plugin:event|emit","args":{"event":"x","payload":{"a":1,"a":2}}})");
    EXPECT_EQ(app.wait_answer(8)["err"], "invalid args for command `plugin:event|emit`: duplicate key `a`");
    app.send_line(R"({"id":9,"cmd":"get_launch_at_login","headers":{"x-a":"1","x-a":"2"}})");
    EXPECT_EQ(app.wait_answer(9)["err"], "invalid request: duplicate key `x-a`");
    // A key that may be data is not named.
    app.send_line(R"({"id":10,"cmd":"c","args":{"a b/c":1,"a b/c":2}})");
    EXPECT_EQ(app.wait_answer(10)["err"], "invalid args for command `c`: duplicate key");

    // A repeated top-level key leaves no id to trust: the line is skipped,
    // and the next request is answered as ever.
    app.send_line(R"({"id":11,"id":12,"cmd":"get_launch_at_login"})");
    EXPECT_EQ(app.call("get_launch_at_login")["ok"], false);
    EXPECT_EQ(app.answers_for(11), 0u);
    EXPECT_EQ(app.answers_for(12), 0u);
    EXPECT_TRUE(app.wait_stderr("duplicate key `id`"));
}

TEST(HeadlessRequests, AnIllTypedArgumentIsQuotedOnlyInPart) {
    HeadlessApp app;
    const std::string huge(10 * 1024 * 1024, 'x');
    const Json answer = app.call("set_launch_at_login", Json{{"enabled", huge}});
    ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
    const std::string error = answer["err"];
    EXPECT_EQ(error, "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"" +
                         std::string(64, 'x') + "\"... (10485760 bytes), expected a boolean");
    // A short value is quoted whole, as before.
    EXPECT_EQ(app.call("set_launch_at_login", Json{{"enabled", "yes"}})["err"],
              "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"yes\", expected a "
              "boolean");
}

}  // namespace
}  // namespace quon_lumora::testing
