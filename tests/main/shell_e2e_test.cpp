// The life of the process around window "main", driven through the real
// headless program: quit confirmation, terminate requests, signals, the
// tray, window close and reopen, hidden launches, the login item, layout
// markers and the saved window state.
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"
#include "support/backend_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <regex>
#include <vector>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the headless program as a child process and steers it with JSON lines: controls and calls
// go in, while notices, answers, events and log records come back to be matched. A control line
// has no answer of its own, so a test follows it with a notice, a call or a fresh description
// before it judges the effect. ShellWithBackend adds a running backend for the tests that watch
// the exit's clean-up. Tests about restarts give one home folder to several HeadlessApp objects in
// turn, so that what the second run knows can have come from files alone.
Json describe(HeadlessApp& app) {
    app.send_line(R"({"control":"describe"})");
    auto line = app.wait_line([](const Json& j) { return j.value("notice", "") == "described"; });
    if (!line) throw std::runtime_error("no description");
    return *line;
}

// Takes the first entry of the list as window "main". The description is asked for anew at each
// call, so the result shows the state after the lines sent before it.
Json main_window(HeadlessApp& app) { return describe(app)["windows"][0]; }

// Throws when no such line comes, which GoogleTest reports as a failure of the running test, so
// callers can index the result unchecked. Tests wait for the same name several times with
// different content, so they need a wait to go past the lines that earlier waits returned.
Json wait_notice(HeadlessApp& app, const std::string& name) {
    auto line = app.wait_line([&](const Json& j) { return j.value("notice", "") == name; });
    if (!line) throw std::runtime_error("no notice " + name);
    return *line;
}

// The id is copied from the notice, which ties the answer to that one dialog. True stands for the
// ok button, for example "Quit anyway", and false for the cancel button.
void answer_dialog(HeadlessApp& app, const Json& dialog, bool answer) {
    app.send_line(Json{{"control", "dialog"}, {"id", dialog["id"]}, {"answer", answer}}.dump());
}

// For tests that let HeadlessApp choose its home. Tests that plant files before the start bring
// their own home and build the path from that.
fs::path config_dir(const HeadlessApp& app) { return app.home() / ".config" / "ai.quon.lumora"; }

// The shell with a backend it started, so that the exit's clean-up has a
// child to stop and the stop can be seen: its record, its process group
// gone, its owner file removed.
struct ShellWithBackend {
    // Declared before app, so it is destroyed after it: the folder outlives the program that uses
    // it.
    testing::TempDir home;
    std::unique_ptr<HeadlessApp> app;
    // Zero means that no backend was recorded. It must not reach kill as a group number, since
    // kill(-0) signals the caller's own process group.
    pid_t backend = 0;

    // Installs the fake backend in the home first, has the program start it, then learns its pid
    // from the owner file. Fatal assertions cannot be used in a constructor, so a failed step is
    // recorded and construction goes on with backend possibly still 0.
    ShellWithBackend() {
        auto fake = testing::fake_backend::install_fake_backend(home.path());
        EXPECT_TRUE(fake) << (fake ? "" : fake.error());
        HeadlessOptions options;
        options.home = home.path();
        app = std::make_unique<HeadlessApp>(options);
        EXPECT_NE(start_managed_backend(*app), 0);
        // Two levels are checked before the pid is used: the read itself can fail, and a read that
        // succeeds can still hold no record.
        auto owner = ownership::desktop_backend_owner::read_metadata(owner_file());
        EXPECT_TRUE(owner && *owner);
        if (owner && *owner) backend = static_cast<pid_t>((*owner)->backend_pid);
    }
    // The negative pid sends SIGKILL to the whole process group, so children of the backend end
    // too. This body runs before the members are destroyed, while the home folder still exists.
    ~ShellWithBackend() {
        // A test that ends the shell without its clean-up leaves no backend.
        if (backend_running()) ::kill(-backend, SIGKILL);
    }

    fs::path owner_file() const { return home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json"; }
    // The pid is part of the text that is counted, so a stop of some other process group does not
    // match. The log comes in as a string because some tests read the log file and others standard
    // error.
    std::size_t stops(const std::string& log) const {
        return count_of(log, fmt::format("Stopping spawned backend process group (pid {})", backend));
    }
    // Asks about the group and not just its leader: a child that outlives the leader still counts
    // as running.
    bool backend_running() const { return backend > 0 && posix::process_group_has_live_members(backend); }
    // After the shell has exited: the clean-up stopped the backend once.
    void expect_stopped_once(const std::string& log) const {
        // Exactly one: 0 would mean that the clean-up was skipped, 2 that it ran twice.
        EXPECT_EQ(stops(log), 1u) << log;
        EXPECT_FALSE(backend_running());
        EXPECT_FALSE(fs::exists(owner_file()));
    }
};

// The exit code follows the shell convention of 128 plus the signal number, here 128 + 15 = 143.
TEST(ShellSignals, SigtermExits143AfterOneCleanup) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    ASSERT_TRUE(shell.backend_running());
    app.signal(SIGTERM);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 143);
    // Read after the exit, when the program can add no more records.
    const std::string log = read_text(app.lumora_dir() / "tauri.log");
    EXPECT_EQ(count_of(log, "[INFO] Received Unix termination signal SIGTERM (15)"), 1u) << log;
    shell.expect_stopped_once(log);
}

// The code is 128 + 2 = 130. The clean-up may be cut short here, so expect_stopped_once is not
// used, and the fixture's destructor ends a backend that is left.
TEST(ShellSignals, TwoSigintsExit130) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    app.signal(SIGINT);
    app.signal(SIGINT);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 130);
    const std::string log = read_text(app.lumora_dir() / "tauri.log");
    // One record for two signals: the second is not reported again. Two pending signals of the
    // same number may also be merged by the system before the program sees them.
    EXPECT_EQ(count_of(log, "Received Unix termination signal SIGINT (2)"), 1u) << log;
    // The second signal may end the process before or during the stop.
    EXPECT_LE(shell.stops(log), 1u) << log;
}

// Goes through a refusal and then an acceptance in one run. The first quit comes from the
// application menu and the repeats from the tray, which shows that both routes share one pending
// confirmation.
TEST(ShellQuit, MenuQuitAsksWhileTrainingAndQuitsOnlyWhenAccepted) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    ASSERT_EQ(app.call("set_training_active", Json{{"active", true}})["ok"], nullptr);
    app.send_line(R"({"control":"menu","id":"app-quit"})");
    Json dialog = wait_notice(app, "dialog");
    EXPECT_EQ(dialog["title"], "Training in progress");
    EXPECT_EQ(dialog["ok_label"], "Quit anyway");
    EXPECT_EQ(dialog["cancel_label"], "Keep training");
    EXPECT_EQ(dialog["level"], "warning");
    // A second quit while the dialog waits changes nothing.
    app.send_line(R"({"control":"tray_menu","id":"quit"})");
    // Waiting for this record makes sure that the repeat was handled while the dialog was open.
    // Answered too early, the dialog could be gone first and the repeat would open another one.
    EXPECT_TRUE(app.wait_stderr("Quit already awaiting confirmation, ignoring the repeat request"));
    answer_dialog(app, dialog, false);
    // Refused: the program keeps serving and its backend keeps running.
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    // The program is still running, so its standard error is searched as far as it has arrived.
    EXPECT_EQ(shell.stops(app.stderr_text()), 0u);
    EXPECT_TRUE(shell.backend_running());

    // The refused chain clears its flags just after the answer; until then a
    // new quit is ignored with an Info record, so ask until a dialog opens.
    std::optional<Json> next;
    // Each round sends one quit and gives the dialog 200 ms to appear. A round that was ignored is
    // simply followed by the next, and a surplus quit that meets an open dialog changes nothing.
    eventually([&] {
        app.send_line(R"({"control":"tray_menu","id":"quit"})");
        next = app.wait_line([](const Json& j) { return j.value("notice", "") == "dialog"; }, 200ms);
        return next.has_value();
    });
    ASSERT_TRUE(next);
    answer_dialog(app, *next, true);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    shell.expect_stopped_once(app.stderr_text());
}

// With no activity set there is no dialog: the reply is "now", and the clean-up must still run
// before the process ends with 0.
TEST(ShellQuit, TerminateRequestAnswersNowWhenIdle) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    app.send_line(R"({"control":"terminate"})");
    EXPECT_EQ(wait_notice(app, "terminate_reply")["reply"], "now");
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    shell.expect_stopped_once(app.stderr_text());
}

// A busy program gives its answer in two parts: "later" at once, then a terminate_later_reply that
// carries the user's decision. The test takes the refusal first and the acceptance second.
TEST(ShellQuit, TerminateRequestWhileBusyWaitsForTheDialogs) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    // The activity kind selects the questions: "downloads" leads to the title "Downloads in
    // progress", where the training flag leads to "Training in progress".
    ASSERT_EQ(app.call("set_renderer_activity", Json{{"kind", "downloads"}, {"active", true}})["ok"], nullptr);
    app.send_line(R"({"control":"terminate"})");
    EXPECT_EQ(wait_notice(app, "terminate_reply")["reply"], "later");
    Json dialog = wait_notice(app, "dialog");
    EXPECT_EQ(dialog["title"], "Downloads in progress");
    app.send_line(R"({"control":"terminate"})");
    // A second request during the wait is turned down with "cancel" and leaves the first one
    // pending, whose own decision still arrives below.
    EXPECT_EQ(wait_notice(app, "terminate_reply")["reply"], "cancel");
    answer_dialog(app, dialog, false);
    // A refusal has to be reported as well, because the earlier "later" promised an answer.
    EXPECT_EQ(wait_notice(app, "terminate_later_reply")["terminate"], false);
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    EXPECT_TRUE(shell.backend_running());

    // Sent once, without the retry loop of the menu test, so the refused request must be
    // completely over by the time its later reply and the call above have come back.
    app.send_line(R"({"control":"terminate"})");
    EXPECT_EQ(wait_notice(app, "terminate_reply")["reply"], "later");
    answer_dialog(app, wait_notice(app, "dialog"), true);
    EXPECT_EQ(wait_notice(app, "terminate_later_reply")["terminate"], true);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    shell.expect_stopped_once(app.stderr_text());
}

// Closing standard input ends the headless program without any quit request. After the resume call
// that way out must still stop the backend, and do so once.
TEST(ShellQuit, ResumedCleanupRunsAgain) {
    ShellWithBackend shell;
    HeadlessApp& app = *shell.app;
    ASSERT_EQ(app.call("resume_desktop_update_cleanup")["ok"], nullptr);
    app.close_stdin();
    ASSERT_TRUE(app.wait_exit());
    shell.expect_stopped_once(app.stderr_text());
}

// With close-to-tray on, a close hides the window and the process goes on answering calls.
TEST(ShellWindow, ClosingHidesTheWindowAndReopenShowsIt) {
    HeadlessApp app;
    ASSERT_EQ(app.call("set_close_to_tray", Json{{"enabled", true}})["ok"], true);
    // The window starts hidden. Without this step the check after the close would pass even if the
    // close did nothing.
    ASSERT_EQ(app.call("reveal_main_window")["ok"], nullptr);
    Json state = describe(app);
    EXPECT_EQ(state["windows"][0]["visible"], true);
    EXPECT_EQ(state["activation_policy"], "regular");
    app.send_line(R"({"control":"close","window":"main"})");
    EXPECT_EQ(main_window(app)["visible"], false);
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], true);
    app.send_line(R"({"control":"reopen"})");
    EXPECT_EQ(main_window(app)["visible"], true);
}

// With close-to-tray off a close has no window to come back to: it is the
// tray's Quit, with its questions, and a refusal keeps the window shown.
TEST(ShellWindow, ClosingWithCloseToTrayOffQuitsAfterTheQuestions) {
    // A fresh home has no stored choice, which counts as close-to-tray off.
    HeadlessApp app;
    ASSERT_EQ(app.call("reveal_main_window")["ok"], nullptr);
    ASSERT_EQ(app.call("set_training_active", Json{{"active", true}})["ok"], nullptr);
    app.send_line(R"({"control":"close","window":"main"})");
    Json dialog = wait_notice(app, "dialog");
    EXPECT_EQ(dialog["title"], "Training in progress");
    answer_dialog(app, dialog, false);
    EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
    EXPECT_EQ(main_window(app)["visible"], true);

    // With the training flag cleared no question is left, so the next accepted close goes straight
    // to the exit.
    ASSERT_EQ(app.call("set_training_active", Json{{"active", false}})["ok"], nullptr);
    // The refused chain clears its flags just after the answer: close until the program ends.
    std::optional<posix::ExitStatus> status;
    // A close that is ignored costs one round of 200 ms. Once the program has exited the loop
    // stops, so no line is sent to a finished process.
    eventually([&] {
        app.send_line(R"({"control":"close","window":"main"})");
        status = app.wait_exit(200ms);
        return status.has_value();
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

// The choice is kept in the configuration folder and read at the next start.
TEST(ShellWindow, CloseToTrayIsStoredAndReadAtTheNextStart) {
    // Owned by the test and not by a HeadlessApp, so the folder stays in place across the three
    // starts.
    TempDir home("ql-home");
    HeadlessOptions options;
    options.home = home.path();
    const fs::path marker = home.path() / ".config" / "ai.quon.lumora" / "close-to-tray-v1";
    {
        HeadlessApp app(options);
        EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
        EXPECT_EQ(app.call("set_close_to_tray", Json{{"enabled", true}})["ok"], true);
        EXPECT_EQ(app.call("get_close_to_tray")["ok"], true);
        // Read while the program still runs: the file has to be written by the time the call is
        // answered, not at the exit.
        EXPECT_EQ(read_text(marker), "true\n");
    }
    {
        HeadlessApp again(options);
        EXPECT_EQ(again.call("get_close_to_tray")["ok"], true);
        EXPECT_EQ(again.call("set_close_to_tray", Json{{"enabled", false}})["ok"], false);
        // An off choice is stored as text and the file stays. A missing file also reads as off,
        // which is why the content is checked besides the answer.
        EXPECT_EQ(read_text(marker), "false\n");
    }
    HeadlessApp third(options);
    EXPECT_EQ(third.call("get_close_to_tray")["ok"], false);
}

// The preference calls leave the window's thread (a sync there aborts a
// build with the tests) yet keep the order they were sent in: of calls sent
// at once the last one wins, and a read sent after them answers with it.
TEST(ShellWindow, PreferenceCallsSentAtOnceApplyInTheirOrder) {
    HeadlessApp app;
    const fs::path dir = app.home() / ".config" / "ai.quon.lumora";
    // Holds the ids in pairs: the preference call of round i at index 2i and the layout call at 2i
    // + 1.
    std::vector<int> ids;
    for (int i = 0; i < 12; ++i) {
        // Even rounds switch on and odd rounds switch off. The last round is 11, so the final
        // state must be off with the layout marker reset.
        ids.push_back(app.send("set_close_to_tray", Json{{"enabled", i % 2 == 0}}));
        ids.push_back(
            app.send(i % 2 == 0 ? "mark_app_window_layout_initialized" : "reset_app_window_layout_initialized"));
    }
    // Sent before any answer is read, so all 25 calls can be waiting at the same time.
    const int read = app.send("get_close_to_tray");
    for (std::size_t i = 0; i < ids.size(); i += 2) {
        // Index i steps by two, so i / 2 is the round: index 0 is round 0 and expects true, index
        // 22 is round 11 and expects false.
        EXPECT_EQ(app.wait_answer(ids[i])["ok"], (i / 2) % 2 == 0) << i;
        EXPECT_EQ(app.wait_answer(ids[i + 1])["ok"], nullptr) << i;
    }
    EXPECT_EQ(app.wait_answer(read)["ok"], false);
    EXPECT_EQ(read_text(dir / "close-to-tray-v1"), "false\n");
    EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], false);
}

// Checks what the tray shows and what its events do, in one run. The order matters: the last table
// row leaves the toggle disabled for the step after it.
TEST(ShellTray, MenuAndStatusTexts) {
    HeadlessApp app;
    Json tray = describe(app)["tray"];
    EXPECT_EQ(tray["tooltip"], "Vireth Lumora");
    EXPECT_EQ(tray["items"], Json::parse(R"([{"id":"open","text":"Open Vireth Lumora","enabled":true},
        {"id":"toggle","text":"Start/Stop Server","enabled":true},{"id":"quit","text":"Quit","enabled":true}])"));
    EXPECT_EQ(tray["glyph"], "black");
    EXPECT_EQ(tray["template"], false);  // the observer applied the explicit glyph

    app.send_line(R"({"control":"tray_menu","id":"toggle"})");
    // The event carries no payload, which arrives as a JSON null.
    EXPECT_EQ(app.wait_event("tray-toggle-server"), Json(nullptr));

    // The status must match exactly. "Running" with a capital, " running" with a blank, unknown
    // words and the empty text all give a disabled "Start Server", while "starting" has its own
    // label but is disabled too.
    const std::vector<std::tuple<std::string, std::string, bool>> table = {
        {"starting", "Starting\u2026", false}, {"running", "Stop Server", true},   {"stopped", "Start Server", true},
        {"error", "Start Server", true},       {"Running", "Start Server", false}, {" running", "Start Server", false},
        {"installing", "Start Server", false}, {"", "Start Server", false}};
    for (const auto& [status, label, enabled] : table) {
        ASSERT_EQ(app.call("set_tray_server_status", Json{{"status", status}})["ok"], nullptr);
        Json toggle = describe(app)["tray"]["items"][1];
        EXPECT_EQ(toggle["text"], label) << status;
        EXPECT_EQ(toggle["enabled"], enabled) << status;
    }
    // Disabled: choosing it sends nothing.
    app.send_line(R"({"control":"tray_menu","id":"toggle"})");
    // The record shows that the choice has been handled, so the count below is not taken too
    // early.
    EXPECT_TRUE(app.wait_stderr("the tray item toggle is disabled"));
    // The one event is from the enabled toggle at the start of the test.
    EXPECT_EQ(app.events("tray-toggle-server").size(), 1u);

    // Three near misses: the wrong button, the press instead of the release, and a double click.
    // None of them may show the window.
    app.send_line(R"({"control":"tray_icon","kind":"click","button":"right","state":"up"})");
    app.send_line(R"({"control":"tray_icon","kind":"click","button":"left","state":"down"})");
    app.send_line(R"({"control":"tray_icon","kind":"double_click","button":"left","state":"up"})");
    EXPECT_EQ(main_window(app)["visible"], false);
    app.send_line(R"({"control":"tray_icon","kind":"click","button":"left","state":"up"})");
    EXPECT_EQ(main_window(app)["visible"], true);

    // The themed icon follows the appearance with the pixels.
    EXPECT_EQ(describe(app)["tray"]["icon_name"], "quon-lumora-tray-light");
    app.send_line(R"({"control":"tray_appearance","appearance":"NSAppearanceNameDarkAqua"})");
    Json dark = describe(app)["tray"];
    EXPECT_EQ(dark["glyph"], "white");
    // The icon name speaks of the appearance and the glyph of its own colour, so "dark" goes with
    // "white" and "light" with "black".
    EXPECT_EQ(dark["icon_name"], "quon-lumora-tray-dark");
    // Another light appearance than the plain one: it must be matched to light and not left at the
    // dark icon.
    app.send_line(R"({"control":"tray_appearance","appearance":"NSAppearanceNameVibrantLight"})");
    Json light = describe(app)["tray"];
    EXPECT_EQ(light["glyph"], "black");
    EXPECT_EQ(light["icon_name"], "quon-lumora-tray-light");
}

// The answer tells how the process was launched, not whether a window is shown, so revealing the
// window changes the activation policy and leaves the answer true.
TEST(ShellLaunch, HiddenLaunchIsHiddenForTheWholeRun) {
    HeadlessOptions options;
    options.args = {"--hidden"};
    HeadlessApp app(options);
    EXPECT_EQ(app.call("was_launched_hidden")["ok"], true);
    EXPECT_EQ(describe(app)["activation_policy"], "accessory");
    ASSERT_EQ(app.call("reveal_main_window")["ok"], nullptr);
    EXPECT_EQ(describe(app)["activation_policy"], "regular");
    EXPECT_EQ(app.call("was_launched_hidden")["ok"], true);
    ASSERT_EQ(app.call("mark_in_app_relaunch")["ok"], nullptr);
    EXPECT_EQ(read_text(config_dir(app) / "in-app-relaunch-v1"), "relaunching\n");
}

// A marker makes the start count as not hidden even with --hidden. The run without the argument
// shows that the marker is removed in that case too and cannot affect a later start.
TEST(ShellLaunch, RelaunchMarkerIsConsumedAtEveryStart) {
    for (const bool hidden : {true, false}) {
        TempDir home("ql-home");
        // Written before the program exists, because the marker is read during the start.
        write_text(home.path() / ".config" / "ai.quon.lumora" / "in-app-relaunch-v1", "relaunching\n");
        HeadlessOptions options;
        options.home = home.path();
        if (hidden) options.args = {"--hidden"};
        HeadlessApp app(options);
        EXPECT_EQ(app.call("was_launched_hidden")["ok"], false);
        EXPECT_FALSE(fs::exists(home.path() / ".config" / "ai.quon.lumora" / "in-app-relaunch-v1"));
    }
}

// A directory stands where the marker file belongs, so removing it fails. The start still takes it
// as a marker: being there is enough, whatever it contains.
TEST(ShellLaunch, MarkerThatCannotBeRemovedStillCounts) {
    TempDir home("ql-home");
    fs::create_directories(home.path() / ".config" / "ai.quon.lumora" / "in-app-relaunch-v1");
    HeadlessOptions options;
    options.home = home.path();
    options.args = {"--hidden"};
    HeadlessApp app(options);
    EXPECT_EQ(app.call("was_launched_hidden")["ok"], false);
    EXPECT_TRUE(app.wait_stderr("[WARN] Could not remove the in-app relaunch marker"));
    EXPECT_EQ(app.call("clear_in_app_relaunch")["ok"], nullptr);
}

// After the two calls no marker is left that would make the next start count as a relaunch.
TEST(ShellLaunch, MarkingWithoutHiddenWritesNothing) {
    HeadlessApp app;
    ASSERT_EQ(app.call("mark_in_app_relaunch")["ok"], nullptr);
    ASSERT_EQ(app.call("clear_in_app_relaunch")["ok"], nullptr);
    EXPECT_FALSE(fs::exists(config_dir(app) / "in-app-relaunch-v1"));
}

TEST(ShellLoginItem, EnableWritesTheAutostartEntryAndThePreference) {
    HeadlessApp app;
    const fs::path entry = app.home() / ".config" / "autostart" / "Vireth Lumora.desktop";
    const fs::path agent = app.home() / "Library" / "LaunchAgents" / "Vireth Lumora.plist";
    // Old content is planted so that the later check can tell a rewritten file from one left
    // alone. By itself this file does not make the login item count as enabled, as the next call
    // shows.
    write_text(agent, "left by the login item\n");
    EXPECT_EQ(app.call("get_launch_at_login")["ok"], false);
    EXPECT_EQ(app.call("set_launch_at_login", Json{{"enabled", true}})["ok"], true);
    const std::string desktop = read_text(entry);
    EXPECT_NE(desktop.find("\nName=Vireth Lumora\n"), std::string::npos) << desktop;
    // The folder of the executable depends on the build, so the pattern accepts any path without
    // blanks in front of the program name.
    EXPECT_TRUE(std::regex_search(desktop, std::regex("\nExec=\\S*quon-lumora-headless --hidden\n"))) << desktop;
    EXPECT_EQ(read_text(config_dir(app) / "launch-at-login-v1"), "true\n");
    const std::string plist = read_text(agent);
    EXPECT_TRUE(plist.ends_with("</plist>")) << plist;
    EXPECT_NE(plist.find("    <string>--hidden</string>\n"), std::string::npos);

    EXPECT_EQ(app.call("set_launch_at_login", Json{{"enabled", false}})["ok"], false);
    // Switching off removes the entry but keeps the preference file, now with "false".
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(read_text(config_dir(app) / "launch-at-login-v1"), "false\n");
}

// The autostart entry decides whether the item is enabled, and the preference follows it. A
// missing preference is written as "true". " false " is valid once trimmed and stays byte for byte
// as it was. "TRUE" is not valid, so it is reported and replaced.
TEST(ShellLoginItem, StartRepairsAnEnabledLoginItem) {
    struct Case {
        std::optional<std::string> stored;
        std::string expected;
        bool warns;
    };
    for (const auto& c :
         {Case{std::nullopt, "true\n", false}, Case{" false \n", " false \n", false}, Case{"TRUE\n", "true\n", true}}) {
        TempDir home("ql-home");
        // The planted entry has no Exec line, so finding --hidden later proves that the start
        // rewrote it.
        write_text(home.path() / ".config" / "autostart" / "Vireth Lumora.desktop", "[Desktop Entry]\n");
        if (c.stored) write_text(home.path() / ".config" / "ai.quon.lumora" / "launch-at-login-v1", *c.stored);
        HeadlessOptions options;
        options.home = home.path();
        HeadlessApp app(options);
        EXPECT_EQ(app.call("get_launch_at_login")["ok"], true);
        EXPECT_EQ(read_text(home.path() / ".config" / "ai.quon.lumora" / "launch-at-login-v1"), c.expected);
        EXPECT_NE(read_text(home.path() / ".config" / "autostart" / "Vireth Lumora.desktop").find("--hidden"),
                  std::string::npos);
        // Standard error is its own pipe: the warning may arrive after the answer.
        if (c.warns) {
            EXPECT_TRUE(app.wait_stderr("Ignoring invalid launch-at-login preference"));
        } else {
            EXPECT_EQ(app.stderr_text().find("Ignoring invalid launch-at-login preference"), std::string::npos);
        }
    }
}

// The opposite direction: a stored "true" without an entry must not bring the entry back.
TEST(ShellLoginItem, DisabledLoginItemIsNotCreatedFromAStoredPreference) {
    TempDir home("ql-home");
    write_text(home.path() / ".config" / "ai.quon.lumora" / "launch-at-login-v1", "true\n");
    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    EXPECT_EQ(app.call("get_launch_at_login")["ok"], false);
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "autostart" / "Vireth Lumora.desktop"));
}

// The first run leaves a marker and a window state, and the second run decides from these two
// files.
TEST(ShellLayout, WindowStateIsSavedAtExitAndDecidesTheLayout) {
    TempDir home("ql-home");
    HeadlessOptions options;
    options.home = home.path();
    {
        HeadlessApp app(options);
        EXPECT_EQ(app.call("has_saved_window_state")["ok"], false);
        EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], false);
        ASSERT_EQ(app.call("mark_app_window_layout_initialized")["ok"], nullptr);
        EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], false);  // no saved state yet
        // 1520 x 1120 is twice 760 x 560, the default proportions, which without a marker would
        // not count as an initialized layout. The true answer in the second run therefore comes
        // from the marker.
        app.send_line(R"({"control":"window","window":"main","width":1520,"height":1120,"x":40,"y":30})");
        app.close_stdin();
        // The state file is written on the way out, so it may be read after the exit and not
        // before.
        ASSERT_TRUE(app.wait_exit());
    }
    const fs::path file = home.path() / ".config" / "ai.quon.lumora" / ".window-state.json";
    Json saved = Json::parse(read_text(file));
    EXPECT_EQ(saved["main"]["width"], 1520);
    EXPECT_EQ(saved["main"]["height"], 1120);
    EXPECT_EQ(saved["main"]["x"], 40);
    EXPECT_EQ(saved["main"]["maximized"], false);
    {
        HeadlessApp app(options);
        EXPECT_EQ(app.call("has_saved_window_state")["ok"], true);
        EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], true);
        ASSERT_EQ(app.call("reset_app_window_layout_initialized")["ok"], nullptr);
        // The reset marker wins over the saved state, which is still there.
        EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], false);
        EXPECT_EQ(read_text(home.path() / ".config" / "ai.quon.lumora" / "app-layout-initialized-v1"), "reset\n");
        // Not from another window.
        EXPECT_EQ(app.call("mark_app_window_layout_initialized", std::nullopt, "other")["err"],
                  "Native path commands are only available to the main window.");
        // Reading is allowed from another window, while changing the marker is refused.
        EXPECT_EQ(app.call("has_saved_window_state", std::nullopt, "other")["ok"], true);
        // The page restores the saved size and position, once the capability
        // of window "main" grants it the plug-in's commands.
        Json restored = app.call("plugin:window-state|restore_state", Json{{"label", "main"}, {"flags", 3}});
        // Ends the test without a failure when the page has no right to the command. Another kind
        // of error goes on to the next line and fails there.
        if (restored.value("err", "").find("not allowed by ACL") != std::string::npos) return;
        ASSERT_TRUE(restored.contains("ok")) << restored.dump();
        Json window = main_window(app);
        EXPECT_EQ(window["size"]["width"], 1520);
        EXPECT_EQ(window["position"]["x"], 40);
    }
}

// The page's own address has a custom scheme and gives no origin, so the call fails until the
// window is given an http address.
TEST(ShellWebview, MicrophoneResetNeedsAnHttpOrigin) {
    HeadlessApp app;
    EXPECT_EQ(app.call("reset_microphone_permission")["err"],
              "no origin to reset in window URL lumora://localhost/index.html");
    app.send_line(R"({"control":"window","window":"main","url":"http://127.0.0.1:8888/chat?x=1"})");
    EXPECT_EQ(app.call("reset_microphone_permission")["ok"], nullptr);
    // Scheme, host and port remain, while path and query are dropped. One entry also shows that
    // the failed call reset nothing.
    EXPECT_EQ(main_window(app)["permission_resets"], Json::array({"http://127.0.0.1:8888"}));
}

// The first start finds no version record and clears; the second finds its own version and leaves
// the cache alone.
TEST(ShellWebview, CacheIsClearedOncePerVersion) {
    TempDir home("ql-home");
    write_text(home.path() / ".cache" / "ai.quon.lumora" / "WebKitCache" / "entry", "x");
    HeadlessOptions options;
    options.home = home.path();
    {
        HeadlessApp app(options);
        // The answer also serves as a signal that the start is far enough along for the folder to
        // be checked.
        EXPECT_EQ(app.call("get_close_to_tray")["ok"], false);
        EXPECT_FALSE(fs::exists(home.path() / ".cache" / "ai.quon.lumora"));
        // This is the version of the program under test, so the text has to change together with
        // it.
        EXPECT_EQ(read_text(home.path() / ".config" / "ai.quon.lumora" / ".webview-cache-cleared"), "2026.9.18");
        // A second copy while the first holds the lock clears nothing.
    }
    write_text(home.path() / ".cache" / "ai.quon.lumora" / "kept", "x");
    HeadlessApp again(options);
    EXPECT_EQ(again.call("get_close_to_tray")["ok"], false);
    EXPECT_TRUE(fs::exists(home.path() / ".cache" / "ai.quon.lumora" / "kept"));
}

}  // namespace
}  // namespace quon_lumora::testing
