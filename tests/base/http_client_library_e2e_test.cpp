// The headless program with an unusable libcurl (an empty libcurl.so.4 first
// on LD_LIBRARY_PATH): every command that needs HTTP answers one text that
// names the library, the log file has it, and the checks that only look at
// a URL still decide as they do with the library.
#include "support/account_fake.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;


class WithoutLibcurl : public ::testing::Test {
protected:
    HeadlessOptions options() {
        std::ofstream(library_dir.path() / "libcurl.so.4").flush();
        HeadlessOptions o;
        o.home = home.path();
        o.env["LD_LIBRARY_PATH"] = library_dir.path().string();
        return o;
    }
    fs::path log_file() const { return home.path() / ".morvane" / "lumora" / "tauri.log"; }

    TempDir home{"ql-nocurl-home"};
    TempDir library_dir{"ql-nocurl-lib"};
};

TEST_F(WithoutLibcurl, EveryHttpCommandNamesTheLibrary) {
    HeadlessOptions o = options();
    o.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({"http://127.0.0.1:1/latest.json"}, home.path() / "app");
    o.env["QUON_LUMORA_ACCOUNT_SERVICE_URL"] = "http://127.0.0.1:1";
    HeadlessApp app(o);

    const std::string health = err(app.call("check_health", Json{{"port", 1}}));
    EXPECT_NE(health.find("libcurl.so.4"), std::string::npos) << health;
    EXPECT_NE(health.find("file too short"), std::string::npos) << health;

    EXPECT_EQ(err(app.call("check_desktop_update")), health);

    // The sign-in fails before any browser is opened for it.
    EXPECT_EQ(err(app.call("vireth_account_sign_in")), health);
    EXPECT_FALSE(app.wait_line([](const Json& j) { return j.value("notice", "") == "open_url"; }, 0ms));

    const int save = app.send("save_native_file_from_url",
                              Json{{"url", "http://127.0.0.1:1/api/export"}, {"fileName", "chat.json"}});
    auto dialog = app.wait_file_dialog();
    ASSERT_TRUE(dialog) << app.stderr_text();
    app.answer_file_dialog(*dialog, Json{{"path", (home.path() / "chat.json").string()}});
    EXPECT_EQ(err(app.wait_answer(save)), health);
    EXPECT_FALSE(fs::exists(home.path() / "chat.json"));

    // The cause reaches the log file, where the support report reads it.
    EXPECT_TRUE(app.wait_stderr(health));
    std::ifstream log(log_file());
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::string record = "[ERROR] " + health;
    const auto first = logged.find(record);
    ASSERT_NE(first, std::string::npos) << logged;
    // Opened once for every command: one failure, one record.
    EXPECT_EQ(logged.find(record, first + 1), std::string::npos) << logged;
}

TEST_F(WithoutLibcurl, UrlChecksDoNotNeedTheLibrary) {
    HeadlessOptions o = options();
    o.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({"http://example.com/latest.json"}, home.path() / "app");
    HeadlessApp app(o);
    for (const char* url : {"https://127.0.0.1/x", "http://10.0.0.1/x", "http://localhost.example.com/x"}) {
        EXPECT_EQ(err(app.call("save_native_file_from_url", Json{{"url", url}, {"fileName", "x.json"}})),
                  "Only local http URLs can be saved.")
            << url;
    }
    EXPECT_EQ(err(app.call("check_desktop_update")),
              "Update endpoint http://example.com/latest.json is neither HTTPS nor loopback.");
}

TEST_F(WithoutLibcurl, AStatusThatMustRenewNamesTheLibraryAndKeepsTheSession) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const fs::path session = home.path() / ".config" / "ai.quon.lumora" / "vireth-account.json";
    const Json stored = {{"access_token", "at"},  {"refresh_token", "rt"},      {"expires_at", now - 10},
                         {"user_id", "u"},        {"email", "a@example.com"},   {"name", nullptr},
                         {"avatar_url", nullptr}, {"avatar_data_url", nullptr}, {"verified_at", now}};
    write_text(session, stored.dump());
    HeadlessOptions o = options();
    o.env["QUON_LUMORA_ACCOUNT_SERVICE_URL"] = "http://127.0.0.1:1";
    HeadlessApp app(o);
    const std::string status = err(app.call("vireth_account_status"));
    EXPECT_NE(status.find("libcurl.so.4"), std::string::npos) << status;
    EXPECT_EQ(read_text(session), stored.dump());
    // Signing out needs no answer from the service.
    EXPECT_EQ(app.call("vireth_account_sign_out")["ok"], nullptr);
    EXPECT_FALSE(fs::exists(session));
}

// Whether the program has the library mapped now.
bool maps_library(pid_t pid, const std::string& name) {
    return read_text("/proc/" + std::to_string(pid) + "/maps").find("/" + name) != std::string::npos;
}

// The shell shows its window in the update mode whose checks go over HTTP.
HeadlessOptions with_update_checks() {
    HeadlessOptions options;
    options.env["QUON_LUMORA_TEST_UPDATER"] = R"({"mode":"manual_linux_package"})";
    return options;
}

void show_main_window(HeadlessApp& app) {
    EXPECT_EQ(app.call("reveal_main_window")["ok"], nullptr);
    app.send_line(R"({"control":"focus","window":"main","focused":true})");
}

// The set-up screen of a machine without a backend, in a build without
// update checks, makes no HTTP request: neither libcurl nor libcrypto is
// loaded for it. The first request then opens libcurl, once.
TEST(LibcurlOpening, TheSetUpScreenWithoutBackendLoadsNeither) {
    HeadlessApp app;
    show_main_window(app);
    EXPECT_EQ(app.call("desktop_preflight")["ok"]["disposition"], "not_installed");
    (void)app.call("get_close_to_tray");
    EXPECT_FALSE(maps_library(app.pid(), "libcurl.so.4"));
    EXPECT_FALSE(maps_library(app.pid(), "libcrypto.so.3"));
    EXPECT_EQ(app.call("check_health", Json{{"port", 1}})["ok"], false);
    EXPECT_TRUE(maps_library(app.pid(), "libcurl.so.4"));
    // The driver reads standard error apart from the answers: the line may follow the answer.
    ASSERT_TRUE(app.wait_stderr("Opened libcurl.so.4 in ")) << app.stderr_text();
    EXPECT_EQ(count_of(app.stderr_text(), "Opened libcurl.so.4 in "), 1u) << app.stderr_text();
}

// With update checks due, the library is opened once window "main" shows,
// with no request asking for it; a request then finds it open.
TEST(LibcurlOpening, OpensInTheBackgroundWhenTheWindowShowsWithUpdateChecks) {
    HeadlessApp app(with_update_checks());
    show_main_window(app);
    ASSERT_TRUE(app.wait_stderr("Opened libcurl.so.4 in ")) << app.stderr_text();
    EXPECT_EQ(app.call("check_health", Json{{"port", 1}})["ok"], false);
    EXPECT_TRUE(app.wait_stderr("Health check on port 1 failed: "));
    EXPECT_EQ(count_of(app.stderr_text(), "Opened libcurl.so.4 in "), 1u) << app.stderr_text();
}

// A backend that preflight finds means requests to it: the library is
// opened then, before any of them.
TEST(LibcurlOpening, OpensInTheBackgroundWhenPreflightFindsABackend) {
    TempDir home("ql-curl-backend");
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    show_main_window(app);
    EXPECT_NE(app.call("desktop_preflight")["ok"]["disposition"], "not_installed");
    ASSERT_TRUE(app.wait_stderr("Opened libcurl.so.4 in ")) << app.stderr_text();
    EXPECT_EQ(count_of(app.stderr_text(), "Opened libcurl.so.4 in "), 1u) << app.stderr_text();
}

// A backend already installed is in sight from the start: the library is
// opened then, before the page has asked anything, so that the set-up
// screen's first health check finds it open.
TEST(LibcurlOpening, OpensInTheBackgroundAtStartWhenABackendIsInstalled) {
    TempDir home("ql-curl-installed");
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    ASSERT_TRUE(app.wait_stderr("Opened libcurl.so.4 in ")) << app.stderr_text();
    EXPECT_TRUE(maps_library(app.pid(), "libcurl.so.4"));
    EXPECT_EQ(count_of(app.stderr_text(), "Opened libcurl.so.4 in "), 1u) << app.stderr_text();
}

// Requests sent right as the window shows meet the open under way: they
// wait for that one open, none starts another.
TEST(LibcurlOpening, RequestsDuringTheOpenWaitForIt) {
    HeadlessApp app(with_update_checks());
    show_main_window(app);
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(app.send("check_health", Json{{"port", 1}}));
    for (int id : ids) EXPECT_EQ(app.wait_answer(id)["ok"], false);
    ASSERT_TRUE(app.wait_stderr("Opened libcurl.so.4 in "));
    EXPECT_EQ(count_of(app.stderr_text(), "Opened libcurl.so.4 in "), 1u) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
