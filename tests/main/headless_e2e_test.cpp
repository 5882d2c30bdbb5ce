// The program as the page meets it: a real headless process with a
// temporary HOME, driven over its JSON lines.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace quon_lumora::testing {
namespace {


// Follows one process from its first answer to its exit. The three calls cover a known command, an
// unknown name and a missing argument; then the end of input stops the process, and the log is
// read only after the exit, when nothing is still being written to it.
TEST(HeadlessApp, AnswersKnownUnknownAndInvalidCommandsAndLogsItsStart) {
    HeadlessApp app;
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
    // The port is valid but the name lacks a letter, so the answer is about the name alone: an
    // unknown command is refused without a word on its arguments.
    EXPECT_EQ(err(app.call("start_managd_server", Json{{"port", 8888}})), "Command start_managd_server not found");
    EXPECT_EQ(err(app.call("start_managed_server")),
              "invalid args `port` for command `start_managed_server`: command start_managed_server missing "
              "required key port");
    // Nothing asks the process to quit; the end of its input is what makes it leave with status 0.
    app.close_stdin();
    auto status = app.wait_exit();
    // An assertion rather than an expectation, because the next line dereferences the status and
    // there is none if the process did not exit in time.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);

    const std::string log = read_text(app.lumora_dir() / "tauri.log");
    EXPECT_TRUE(
        std::regex_search(log, std::regex("^\\d\\d:\\d\\d:\\d\\d \\[INFO\\] Vireth Lumora desktop app starting\n")))
        << log;
}

// One row of the table below: `request` is sent as written apart from the added id, and `expected`
// is the whole answer without its id. `name` labels a failure and is also turned into the test's
// name.
struct DispatchCase {
    std::string name;
    Json request;   // {"cmd", "args"?, "window"?, "body_b64"?, "headers"?}
    Json expected;  // {"ok": V} or {"err": "text"}
};

// All cases share one process, which saves a start per row but lets state carry over from row to
// row. A new row must therefore not change what another one expects: set_close_to_tray, for
// example, is sent with false, the value the get_close_to_tray row expects.
class DispatchEdgeCases : public ::testing::TestWithParam<DispatchCase> {
protected:
    static void SetUpTestSuite() { app_ = new HeadlessApp(); }
    static void TearDownTestSuite() {
        // Ends the shared process after the last case. Clearing the pointer leaves no stale one
        // behind if the suite is set up again in the same run.
        delete app_;
        app_ = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each case, while the process has
    // to outlive them all.
    static HeadlessApp* app_;
};

HeadlessApp* DispatchEdgeCases::app_ = nullptr;

// Sends the row's request under an id of its own, waits for the answer with that id and compares
// it as a whole. An answer with an extra key, or with both "ok" and "err", therefore fails as
// surely as a wrong text.
TEST_P(DispatchEdgeCases, AnswerIsExact) {
    // Counts on across the cases (1000, 1001, ...) since they talk to the same process: a repeated
    // id could match the answer to an earlier row.
    static int next_id = 1000;
    const auto& c = GetParam();
    Json request = c.request;
    const int id = next_id++;
    request["id"] = id;
    app_->send_line(request.dump());
    Json answer = app_->wait_answer(id);
    // The id differs from row to row and depends on the order of the cases, so it is taken out
    // before the comparison instead of being written into the table.
    answer.erase("id");
    EXPECT_EQ(answer, c.expected) << c.name;
}

const std::string not_available = " is not available in this build yet";

// The rows pin exact texts and also the order of the checks. From another window, open_path_token
// without a token gets the argument error and with one gets the window refusal, so its arguments
// are decoded first; save_native_file refuses the window although its payload came as bytes. The
// port 70000 is a well-formed integer above the u16 maximum of 65535, hence "invalid value" and
// not "invalid type". In the "trailing blank" row the blank belongs to the name, which puts two
// spaces before "not found".
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchEdgeCases,
    ::testing::Values(
        DispatchCase{"case differs", Json{{"cmd", "Stop_Server"}}, Json{{"err", "Command Stop_Server not found"}}},
        DispatchCase{"trailing blank", Json{{"cmd", "stop_server "}}, Json{{"err", "Command stop_server  not found"}}},
        DispatchCase{"port missing", Json{{"cmd", "start_managed_server"}, {"args", Json::object()}},
                     Json{{"err",
                           "invalid args `port` for command `start_managed_server`: command "
                           "start_managed_server missing required key port"}}},
        DispatchCase{"port out of range", Json{{"cmd", "start_managed_server"}, {"args", {{"port", 70000}}}},
                     Json{{"err",
                           "invalid args `port` for command `start_managed_server`: invalid value: integer "
                           "`70000`, expected u16"}}},
        DispatchCase{"port as string", Json{{"cmd", "start_managed_server"}, {"args", {{"port", "8888"}}}},
                     Json{{"err",
                           "invalid args `port` for command `start_managed_server`: invalid type: string "
                           "\"8888\", expected u16"}}},
        DispatchCase{"forceInstaller as string",
                     Json{{"cmd", "start_managed_repair"}, {"args", {{"forceInstaller", "yes"}}}},
                     Json{{"err",
                           "invalid args `forceInstaller` for command `start_managed_repair`: invalid type: "
                           "string \"yes\", expected a boolean"}}},
        DispatchCase{
            "fileName instead of filename",
            Json{{"cmd", "download_logs_to_downloads"}, {"args", {{"url", "http://127.0.0.1:1/x"}, {"fileName", "a"}}}},
            Json{{"err",
                  "invalid args `filename` for command `download_logs_to_downloads`: command "
                  "download_logs_to_downloads missing required key filename"}}},
        DispatchCase{"set_close_to_tray without enabled", Json{{"cmd", "set_close_to_tray"}},
                     Json{{"err",
                           "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray "
                           "missing required key enabled"}}},
        DispatchCase{"set_close_to_tray with enabled",
                     Json{{"cmd", "set_close_to_tray"}, {"args", {{"enabled", false}}}}, Json{{"ok", false}}},
        DispatchCase{"open_path_token from another window without token",
                     Json{{"cmd", "open_path_token"}, {"window", "other"}, {"args", Json::object()}},
                     Json{{"err",
                           "invalid args `token` for command `open_path_token`: command open_path_token missing "
                           "required key token"}}},
        DispatchCase{"open_path_token from another window",
                     Json{{"cmd", "open_path_token"}, {"window", "other"}, {"args", {{"token", "path_x"}}}},
                     Json{{"err", "Native path commands are only available to the main window."}}},
        DispatchCase{"bytes payload for a keyed command", Json{{"cmd", "set_training_active"}, {"body_b64", "aGk="}},
                     Json{{"err",
                           "invalid args `active` for command `set_training_active`: command set_training_active "
                           "expected a value for key active but the IPC call used a bytes payload"}}},
        DispatchCase{"bytes payload for a command without keys", Json{{"cmd", "stop_server"}, {"body_b64", "aGk="}},
                     Json{{"ok", nullptr}}},
        DispatchCase{"extra keys are ignored",
                     Json{{"cmd", "check_health"}, {"args", {{"port", 1}, {"other", [] { return Json::array(); }()}}}},
                     Json{{"ok", false}}},
        DispatchCase{"negative offset",
                     Json{{"cmd", "read_native_chat_import_chunk"},
                          {"window", "other"},
                          {"args", {{"token", "t"}, {"offset", -1}, {"length", 1}}}},
                     Json{{"err",
                           "invalid args `offset` for command `read_native_chat_import_chunk`: invalid value: "
                           "integer `-1`, expected u64"}}},
        DispatchCase{"unknown enumeration name",
                     Json{{"cmd", "consume_native_path_token"}, {"args", {{"token", "t"}, {"operation", "delete"}}}},
                     Json{{"err",
                           "invalid args `operation` for command `consume_native_path_token`: unknown variant "
                           "`delete`, expected one of `validate-model`, `load-model`, `dataset-preview`, "
                           "`dataset-import`, `attach`, `link-documents`, `reveal`, `open`"}}},
        DispatchCase{"save_native_file checks the window first",
                     Json{{"cmd", "save_native_file"}, {"window", "other"}, {"body_b64", "aGk="}},
                     Json{{"err", "Native path commands are only available to the main window."}}},
        DispatchCase{"clipboard png from main", Json{{"cmd", "read_native_clipboard_png"}},
                     Json{{"err", "Native PNG clipboard fallback is only available on Linux."}}},
        DispatchCase{
            "install_system_packages", Json{{"cmd", "install_system_packages"}, {"args", {{"packages", {"a"}}}}},
            Json{{"err", "A requested system package name is not a Debian package name; nothing was installed."}}},
        DispatchCase{"desktop_update_cleanup_armed", Json{{"cmd", "desktop_update_cleanup_armed"}}, Json{{"ok", true}}},
        DispatchCase{"get_close_to_tray", Json{{"cmd", "get_close_to_tray"}}, Json{{"ok", false}}},
        DispatchCase{"vireth_account_cancel_sign_in", Json{{"cmd", "vireth_account_cancel_sign_in"}},
                     Json{{"ok", nullptr}}}),
    [](const auto& info) {
        // GoogleTest accepts only ASCII letters, digits and underscores in these names and
        // requires them to be unique. "port missing" becomes "port_missing", so two rows whose
        // names differ only in punctuation would collide.
        std::string name = info.param.name;
        for (auto& c : name) {
            // The cast matters: std::isalnum is undefined for a negative value, which a plain char
            // can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Sends text that is no JSON, JSON that is no object, an object without an id and an empty line.
// None of them carries an id to answer to, so the test looks for reports on standard error and
// then for a normal answer to a good request.
TEST(HeadlessApp, MalformedLinesAreReportedAndSkipped) {
    HeadlessApp app;
    app.send_line("this is not json");
    app.send_line("[1,2,3]");
    app.send_line("{\"cmd\":\"get_close_to_tray\"}");
    app.send_line("");
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    // Standard error is its own pipe: the report may come after the answer.
    EXPECT_TRUE(app.wait_stderr("not valid JSON (syntax error at byte "));
    EXPECT_TRUE(app.wait_stderr("not a JSON object"));
    EXPECT_TRUE(app.wait_stderr("without \"id\""));
    // The line's own bytes never reach the log.
    EXPECT_EQ(app.stderr_text().find("this is not json"), std::string::npos);
}

// A request with an id is answered once, whatever is wrong with the rest.
TEST(HeadlessApp, EveryRequestWithAnIdIsAnsweredExactlyOnce) {
    HeadlessApp app;
    struct Case {
        std::string line;
        std::string err;
    };
    // The ids must run on from 101 in the order of the rows, because the loops below work out the
    // id from the index: row 0 is 101 and row 6 is 107.
    const std::vector<Case> cases = {
        {R"({"id":101})", "invalid request: the request has no string \"cmd\""},
        {R"({"id":102,"cmd":7})", "invalid request: the request has no string \"cmd\""},
        {R"({"id":103,"cmd":"get_close_to_tray","window":5})", "invalid request: \"window\" is not a string"},
        {R"({"id":104,"cmd":"get_close_to_tray","body_b64":"!!"})",
         "invalid request: \"body_b64\" is not standard base64"},
        {R"({"id":105,"cmd":"get_close_to_tray","body_b64":[]})", "invalid request: \"body_b64\" is not a string"},
        {R"({"id":106,"cmd":"get_close_to_tray","headers":"x"})", "invalid request: \"headers\" is not an object"},
        {R"({"id":107,"cmd":"no_such_command_at_all"})", "Command no_such_command_at_all not found"},
    };
    // All lines go out before any answer is read. The answers are then looked up by id, so the
    // test does not depend on the order in which they arrive.
    for (const auto& c : cases) app.send_line(c.line);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(app.wait_answer(static_cast<int>(101 + i))["err"], cases[i].err) << cases[i].line;
    }
    // A later answer proves that no second answer for any of them is pending.
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    // Counted only after the later call was answered; counting earlier could miss a second answer
    // still on its way.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(app.answers_for(static_cast<int>(101 + i)), 1u) << cases[i].line;
    }
}

// Nesting that once overflowed the stack while the request was copied: args,
// id and an event payload.
TEST(HeadlessApp, DeeplyNestedRequestsAreRefusedAndTheShellKeepsAnswering) {
    HeadlessApp app;
    // 48,000 opening and as many closing brackets make 96,000 bytes, far below the line limit of
    // 16777216, so it is the depth and not the length that gets these lines refused.
    const std::string deep = std::string(48'000, '[') + std::string(48'000, ']');
    app.send_line(R"({"id":101,"cmd":"get_close_to_tray","args":)" + deep + "}");
    // Here the id itself is the nested value, so the line offers no usable id to wait for.
    app.send_line(R"({"id":)" + deep + R"(,"cmd":"get_close_to_tray"})");
    app.send_line(R"({"id":102,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + deep + "}}");
    // One report is enough to satisfy this wait; that the shell got past all three lines is shown
    // by the call after it.
    EXPECT_TRUE(app.wait_stderr("nesting deeper than 256 levels"));
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    // Nesting within the limit still travels.
    const std::string fine = std::string(200, '[') + std::string(200, ']');
    // 200 arrays inside the request object make 201 levels, under the limit of 256.
    app.send_line(R"({"id":103,"cmd":"get_close_to_tray","args":)" + fine + "}");
    // Only the arrival of an answer matters here, whether it is a result or an error.
    EXPECT_FALSE(app.wait_answer(103).is_null());
}

// A control line with a key of the wrong type or range is skipped and
// logged; it once ended the program (a type error out of the handler) or
// converted an out-of-range float to an image side.
TEST(HeadlessApp, MistypedControlLinesAreSkippedAndTheShellKeepsAnswering) {
    HeadlessApp app;
    // The first three lines have bad image sides (a string, a number far above 32 bits, a negative
    // one), the fourth has pixel data that is no string, and the last two have a wrong type in a
    // tray_icon and a drag line. Control lines get no answer, so the outcome is read from standard
    // error and from the clipboard.
    for (const char* line : {
             R"({"control":"clipboard","image":{"width":"2","height":1,"rgba_b64":""}})",
             R"({"control":"clipboard","image":{"width":7.7e39,"height":0,"rgba_b64":""}})",
             R"({"control":"clipboard","image":{"width":1,"height":-1,"rgba_b64":""}})",
             R"({"control":"clipboard","image":{"width":0,"height":0,"rgba_b64":5}})",
             R"({"control":"tray_icon","kind":5})",
             R"({"control":"drag","phase":["enter"]})",
         }) {
        app.send_line(line);
    }
    EXPECT_TRUE(app.wait_stderr("skipped a drag control line with a key of the wrong type"));
    EXPECT_TRUE(app.wait_stderr("skipped a tray_icon control line with a key of the wrong type"));
    EXPECT_TRUE(app.wait_stderr("skipped a clipboard image whose sides are not unsigned 32-bit integers"));
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    // No skipped line changed the clipboard.
    EXPECT_EQ(app.call("plugin:clipboard-manager|read_image")["err"],
              "The clipboard contents were not available in the requested format or the clipboard is empty.");
    // A well-formed image still arrives.
    app.send_line(R"({"control":"clipboard","image":{"width":1,"height":1,"rgba_b64":"AAAA/w=="}})");
    // One pixel takes four RGBA bytes, which is what the eight base64 characters with two padding
    // signs hold. This also shows that the earlier "empty" answer came from the skipped lines and
    // not from a clipboard that never takes images.
    EXPECT_FALSE(app.call("plugin:clipboard-manager|read_image").contains("err"));
}

// A line longer than the reader reads is never read, but, as every
// request, answered once: by the "id" its start gives, else with a null id.
TEST(HeadlessApp, OverlongLinesAreAnsweredWithoutEndingTheShell) {
    HeadlessApp app;
    // 17 MiB is 17825792 bytes, 1048576 more than the limit, so the filler alone makes a line too
    // long and whatever follows it lies beyond the part that is read.
    const std::string filler(17 * 1024 * 1024, 'a');
    const std::string err = "invalid request: the line is longer than 16777216 bytes";
    app.send_line(R"({"id":101,"cmd":"get_close_to_tray","args":")" + filler + R"("})");
    // Comparing the full text also rules out further keys in the answer.
    EXPECT_EQ(app.wait_answer(101).dump(), Json({{"id", 101}, {"err", err}}).dump());
    EXPECT_TRUE(app.wait_stderr("skipped an input line longer than 16777216 bytes"));

    // Finds an error answer by an id of any JSON type, for the string and null ids below.
    // Requiring "id" to be present keeps a line without one from passing as a line whose id is
    // null.
    auto answer_with_id = [&](const Json& id) {
        return app.wait_line([&](const Json& j) { return j.contains("err") && j.contains("id") && j["id"] == id; });
    };
    // A string id, no id at all, or one only after the part that is too long.
    app.send_line(R"({"cmd":"get_close_to_tray","id":"big","body_b64":")" + filler + R"("})");
    auto by_string = answer_with_id("big");
    ASSERT_TRUE(by_string);
    EXPECT_EQ((*by_string)["err"], err);
    // Three ways to end up with a null id: the line has none, its id 102 stands behind the filler,
    // or its id comes early but is an object.
    for (const std::string& line : {R"({"cmd":"get_close_to_tray","args":")" + filler + R"("})",
                                    R"({"cmd":"get_close_to_tray","args":")" + filler + R"(","id":102})",
                                    R"({"id":{"n":1},"args":")" + filler + R"("})"}) {
        app.send_line(line);
        auto unnamed = answer_with_id(nullptr);
        ASSERT_TRUE(unnamed);
        EXPECT_EQ((*unnamed)["err"], err);
        // Checked after each line, so that a failure shows which of the three upset the shell.
        EXPECT_EQ(app.call("get_close_to_tray")["ok"], false) << "one answer, then the next request";
    }
    // A control line has no answer.
    app.send_line(R"({"control":"clipboard","id":103,"text":")" + filler + R"("})");
    // The answer shows that the shell has moved past the control line, so the counts below are
    // taken late enough to catch a wrong answer to it.
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    EXPECT_EQ(app.answers_for(101), 1u);
    // Id 102 was sent, but only behind the filler; an answer under it would mean that the shell
    // had read past its limit.
    EXPECT_EQ(app.answers_for(102), 0u);
    EXPECT_EQ(app.answers_for(103), 0u);
}

TEST(HeadlessApp, LastLineWithoutANewlineIsStillAnsweredAtEndOfInput) {
    HeadlessApp app;
    app.send_line(R"({"id":4,"cmd":"get_close_to_tray"})");
    // Waiting here makes sure the process is up and reading before its input is ended.
    EXPECT_EQ(app.wait_answer(4)["ok"], false);
    // A preference call answers from the blocking pool, where its answer can
    // still be on its way when the loop sees the end of input: the exit waits
    // for it.
    app.send_raw(R"({"id":5,"cmd":"set_close_to_tray","args":{"enabled":false}})");
    app.close_stdin();
    // Only the input is closed; the answer still comes over the output, and it has to arrive
    // although the process is already on its way out.
    EXPECT_EQ(app.wait_answer(5)["ok"], false);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

// Starts a second process in the surroundings of the first and expects it to leave by itself. Its
// input is never closed here, so the exit comes from finding the running copy and not from the end
// of input.
TEST(HeadlessApp, SecondLaunchHandsOverToTheRunningCopyAndEndsWithStatusZero) {
    HeadlessApp first;
    // The first copy must be up before the second starts; otherwise the second could become the
    // running one and would not exit.
    ASSERT_EQ(first.call("get_close_to_tray")["ok"], false);
    HeadlessOptions options;
    // Sharing both the home and the runtime directory makes this a second launch by the same user;
    // with directories of its own it would be an unrelated copy.
    options.home = first.home();
    options.env["XDG_RUNTIME_DIR"] = first.runtime_dir().string();
    options.args = {"--hidden"};
    HeadlessApp second(options);
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    // The handover must leave the first copy running and answering.
    EXPECT_EQ(first.call("get_close_to_tray")["ok"], false);
}

}  // namespace
}  // namespace quon_lumora::testing
