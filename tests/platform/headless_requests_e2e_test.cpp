// Requests the headless program must answer even though their arguments are
// wrong: a repeated key (the GTK bridge refuses such a body with an answer
// too) and an ill-typed value, whose error quotes only a short prefix.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

// A line that is no JSON but whose id can be read is answered with that id;
// one whose id cannot be read (none, two, or cut off) is only reported.
TEST(HeadlessRequests, AnUnparsableLineWithAReadableIdIsAnswered) {
    HeadlessApp app;
    struct Case {
        std::string line;
        std::optional<Json> id;
    };
    const std::vector<Case> cases = {
        {R"({"id":21,"cmd":"get_launch_at_login","args":{"enabled":tru})", Json(21)},
        {"{\"id\":\"s-22\",\"cmd\":\"x\",\"args\":\x01}", Json("s-22")},
        {R"({"cmd":"get_launch_at_login","id":23,)", Json(23)},
        {R"({"id":24,"id":25,"cmd":)", std::nullopt},
        {R"({"id":)", std::nullopt},
        {R"({"control":"menu","id":26,)", std::nullopt},
    };
    for (const auto& c : cases) app.send_line(c.line);
    // Everything before this request has been handled once it is answered.
    EXPECT_EQ(app.call("get_launch_at_login")["ok"], false);
    for (const auto& c : cases) {
        if (!c.id) continue;
        const auto answer = app.wait_line([&](const Json& line) { return line.contains("id") && line["id"] == *c.id; });
        ASSERT_TRUE(answer) << c.line;
        EXPECT_TRUE((*answer)["err"].get<std::string>().starts_with("invalid request: ")) << answer->dump();
    }
    for (int id : {24, 25, 26}) EXPECT_EQ(app.answers_for(id), 0u) << id;
}

// Requests still waiting when the program's way out comes are each answered
// once, with the quitting text when they never ran: the ones the loop had not
// reached, and the preference calls still waiting their turn on the blocking
// pool behind another.
TEST(HeadlessRequests, RequestsQueuedAtTheExitAreEachAnsweredOnce) {
    for (const char* way_out : {"quit", "eof"}) {
        HeadlessApp app;
        std::string burst;
        if (std::string_view(way_out) == "quit")
            burst += R"({"control":"menu","id":"app-quit"})"
                     "\n";
        constexpr int count = 300;
        // Odd ids read a preference, which waits its turn on the blocking
        // pool; even ones answer in place.
        const auto in_turn = [](int id) { return id % 2 == 1; };
        for (int id = 1; id <= count; ++id)
            burst += R"({"id":)" + std::to_string(id) + R"(,"cmd":")" +
                     (in_turn(id) ? "get_launch_at_login" : "was_launched_hidden") +
                     R"("})"
                     "\n";
        app.send_raw(burst);
        app.close_stdin();
        ASSERT_TRUE(app.wait_exit(60s)) << way_out;
        // By kind (in turn or in place): how many were refused, the last id
        // that ran and the first refused.
        int refused[2] = {0, 0};
        int last_run[2] = {0, 0};
        int first_refused[2] = {count + 1, count + 1};
        for (int id = 1; id <= count; ++id) {
            ASSERT_EQ(app.answers_for(id), 1u) << way_out << " id " << id << "\n" << app.stderr_text();
            const auto answer = app.wait_answer(id, 1s);
            const int kind = in_turn(id) ? 1 : 0;
            if (answer.contains("err")) {
                EXPECT_EQ(answer["err"], "Vireth Lumora is quitting, so nothing new is started.") << answer.dump();
                ++refused[kind];
                first_refused[kind] = std::min(first_refused[kind], id);
            } else {
                EXPECT_EQ(answer["ok"], false);
                last_run[kind] = id;
            }
        }
        // The loop and the turns both go in arrival order: what was refused
        // came after everything of its kind that ran.
        for (int kind : {0, 1}) EXPECT_LT(last_run[kind], first_refused[kind]) << way_out << " kind " << kind;
        // The end of input comes after every line: none that answers in
        // place is refused.
        if (std::string_view(way_out) == "eof") {
            EXPECT_EQ(refused[0], 0);
        }
    }
}

// A command still running on the blocking pool when the program ends (a
// picker whose dialog nobody answers) is answered once, that the app quits,
// when its own answer does not come within the exit's bound.
TEST(HeadlessRequests, ACommandStillRunningAtTheExitIsAnsweredThatTheAppQuits) {
    HeadlessApp app;
    // An id no dialog notice carries.
    app.send_line(R"({"id":7000,"cmd":"pick_native_model"})");
    ASSERT_TRUE(app.wait_file_dialog());
    app.close_stdin();
    ASSERT_TRUE(app.wait_exit());
    ASSERT_EQ(app.answers_for(7000), 1u) << app.stderr_text();
    EXPECT_EQ(app.wait_answer(7000, 1s),
              (Json{{"id", 7000}, {"err", "Vireth Lumora is quitting, so nothing new is started."}}));
    EXPECT_TRUE(app.wait_stderr("1 command(s) still running at the exit are answered that the app is quitting"));
}

}  // namespace
}  // namespace quon_lumora::testing
