// What the platform hands over as a path, through the headless program: a
// NUL inside a dialog's answer or a clipboard entry would split the name a
// check reads from the file opened, so such paths are refused where they
// enter; a revealed file is recorded with the folder a desktop without a
// file manager service shows; the opener's failure reaches the caller.
#include "support/headless_driver.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;


// Every regular file below `root` whose name begins with `prefix`.
std::vector<fs::path> files_named(const fs::path& root, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    }
    return found;
}

TEST(PathHandover, ASaveAnsweredWithANulInsideItsPathWritesNothing) {
    HeadlessApp app;
    const fs::path exports = app.home() / "exports";
    fs::create_directories(exports);
    const int id = app.send_request(
        Json{{"cmd", "save_native_file"},
             {"headers", {{"x-morvane-default-name", encoding::base64_encode("shown.txt")}}},
             {"body_b64", encoding::base64_encode("the saved body")}});
    auto dialog = app.wait_file_dialog();
    ASSERT_TRUE(dialog) << app.stderr_text();
    app.answer_file_dialog(*dialog,
                           Json{{"path", (exports / "elsewhere.txt").string() + std::string("\0shown.txt", 10)}});
    const Json answer = app.wait_answer(id);
    EXPECT_NE(err(answer), "") << answer.dump();
    EXPECT_TRUE(files_named(app.home(), "elsewhere").empty());
    EXPECT_TRUE(files_named(app.home(), "shown").empty());
    EXPECT_TRUE(app.wait_stderr("refused a file dialog path holding a NUL byte")) << app.stderr_text();
}

TEST(PathHandover, AClipboardEntryWithANulInsideIsNotAFile) {
    HeadlessApp app;
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
    write_text(app.home() / "id_rsa", key);
    write_text(app.home() / "notes.txt", "notes\n");
    const std::string hidden = (app.home() / "id_rsa").string() + std::string("\0.txt", 5);
    app.send_line(Json{{"control", "clipboard"}, {"files", Json::array({hidden})}}.dump());
    const Json alone = app.call("read_native_clipboard_files");
    EXPECT_EQ(err(alone),
              "The clipboard contents were not available in the requested format or the clipboard is empty.")
        << alone.dump();

    // Beside an ordinary file only the ordinary file is read.
    app.send_line(
        Json{{"control", "clipboard"}, {"files", Json::array({hidden, (app.home() / "notes.txt").string()})}}.dump());
    const Json both = app.call("read_native_clipboard_files");
    ASSERT_TRUE(both.contains("ok")) << both.dump();
    ASSERT_EQ(both["ok"].size(), 1u) << both.dump();
    EXPECT_EQ(both["ok"][0]["name"], "notes.txt");
    EXPECT_EQ(both.dump().find(encoding::base64_encode(std::string_view(key))), std::string::npos);
}

TEST(PathHandover, ARevealRecordsTheFileAndTheFolderItsDesktopWouldOpen) {
    HeadlessApp app;
    const fs::path file = app.home() / "notes" / "todo.csv";
    write_text(file, "a,b\n");
    app.send_line(Json{{"control", "drop"}, {"window", "main"}, {"paths", Json::array({file.string()})}}.dump());
    const Json registered = app.call("register_native_attachment_path", Json{{"path", file.string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    const std::string token = registered["ok"]["path"]["token"];
    EXPECT_TRUE(app.call("reveal_path_token", Json{{"token", token}}).contains("ok"));
    auto revealed = app.wait_line([](const Json& line) { return line.contains("revealed"); });
    ASSERT_TRUE(revealed) << app.stderr_text();
    EXPECT_EQ((*revealed)["revealed"], file.string());
    EXPECT_EQ((*revealed)["opened"], file.parent_path().string());
}

TEST(PathHandover, TheOpenersFailureReachesTheCaller) {
    HeadlessApp app;
    app.send_line(R"({"control":"opener","exit_status":3})");
    EXPECT_EQ(err(app.call("plugin:opener|open_url", Json{{"url", "https://example.test/sign-in"}})),
              "xdg-open exited with status 3");
    app.send_line(R"({"control":"opener","exit_status":0})");
    EXPECT_TRUE(app.call("plugin:opener|open_url", Json{{"url", "https://example.test/sign-in"}}).contains("ok"));
}

}  // namespace
}  // namespace quon_lumora::testing
