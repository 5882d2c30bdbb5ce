// The quit confirmation and the terminate request as state machines: the
// dialogs come from a script, the flags are read back after each step.
#include "backend/backend.hpp"
#include "main/internal/quit.hpp"
#include "main/internal/termination.hpp"
#include "support/fake_platform.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::main {
namespace {

using testing::FakeApp;
using testing::make_fake_app;

// Drives the quit confirmation, the terminate request, the clean-up and the quit menu against a
// fake application that collects dialogs, replies and the exit code in one record. A test sets
// what is busy, queues dialog answers, starts a quit and then waits on the record for the outcome,
// because a chain of dialogs can outlast the call that started it. The record is guarded by its
// mutex. The confirmation flags and the clean-up mark are reached without the application, so they
// outlive a test and the fixture checks or resets them around each one.
QuitConfirmationFlags flags() {
    return with_quit_confirmation_state([](QuitConfirmationFlags& f) { return f; });
}

// Idle means that no confirmation is open and no reply is owed to the system. Both flags are taken
// from one copy, so they belong to the same moment.
bool flags_clear() {
    auto f = flags();
    return !f.awaiting && !f.reply_pending;
}

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_captured_log();
        // An earlier test may have used up the clean-up. The application is new and not yet on a
        // way out, so it can be armed again here.
        reset_termination_cleanup(fake.app);
        ASSERT_TRUE(fake.app);
        // A flag left raised would make this test's first quit look like a repeat and be ignored.
        ASSERT_TRUE(flags_clear());
    }
    // A chain may lower its flags shortly after the outcome a test waited for, hence a wait here
    // and not a single look.
    void TearDown() override {
        // Every chain has ended before the next test starts.
        EXPECT_TRUE(fake.record->wait([] { return flags_clear(); }));
        // The menu handler holds the application: let go of it.
        std::lock_guard lock(fake.record->mutex);
        fake.record->app_menu_handler = nullptr;
    }

    // Training has a state of its own, while the other three are renderer activities addressed by
    // their kind. All four are written on each call, so false also clears what an earlier call
    // set.
    void busy(bool training, bool shell_update, bool transcript, bool downloads) {
        set_training_active(*fake.app.state<TrainingActive>(), training);
        auto& activity = *fake.app.state<RendererActivity>();
        set_renderer_activity(activity, "shell_update", shell_update);
        set_renderer_activity(activity, "unsaved_transcript", transcript);
        set_renderer_activity(activity, "downloads", downloads);
    }

    // An answer may be queued before its dialog opens or while the dialog is waiting; the
    // notification wakes a waiter in the second case.
    void answer(bool value) {
        std::lock_guard lock(fake.record->mutex);
        fake.record->dialog_answers.push_back(value);
        fake.record->changed.notify_all();
    }

    // Counts the dialogs opened since the test began, answered ones included, so a second quit in
    // the same test continues the count.
    bool wait_dialogs(std::size_t n) {
        return fake.record->wait([&] { return fake.record->dialogs.size() >= n; });
    }

    // Copied under the mutex, so that a chain still running cannot change the list while it is
    // read.
    std::vector<std::string> titles() {
        std::lock_guard lock(fake.record->mutex);
        std::vector<std::string> out;
        for (const auto& d : fake.record->dialogs) out.push_back(d.title);
        return out;
    }

    // The clean-up's backend stop raises the shutdown flag before it stops
    // anything, so the flag going up is the sign that a clean-up ran.
    // Looking lowers it again: each clean-up is seen once.
    bool cleanup_ran() { return fake.app.state<ShutdownFlag>()->value.exchange(false); }

    // GoogleTest builds a new fixture object for each test, so no dialog, answer or exit code
    // carries over.
    FakeApp fake = make_fake_app();
};

TEST_F(QuitTest, NothingBusyQuitsAtOnceAfterOneCleanup) {
    request_quit(fake.app);
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
    EXPECT_EQ(*fake.record->exit_code, 0);
    EXPECT_TRUE(titles().empty());
    // Checked without a further wait, which relies on the clean-up coming before the exit code.
    EXPECT_TRUE(cleanup_ran());
    EXPECT_FALSE(cleanup_ran());
}

// The dialogs come in the order update, training, transcript, downloads, which is not the order of
// the four busy fields. There must be one answer for each dialog expected to open, because the
// wait for a refused chain compares the two counts.
struct ChainCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    bool training, shell_update, transcript, downloads;
    std::vector<bool> answers;
    std::vector<std::string> expected_titles;
    bool quits;
};

// Joins the fixture with GoogleTest's parameter interface, so TEST_P cases get the same set-up and
// helpers as the plain tests.
class QuitChain : public QuitTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(QuitChain, AsksInOrderAndStopsAtTheFirstRefusal) {
    const auto& c = GetParam();
    busy(c.training, c.shell_update, c.transcript, c.downloads);
    for (bool a : c.answers) answer(a);
    request_quit(fake.app);
    if (c.quits) {
        ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
    } else {
        // A refused chain leaves no exit code to wait for. Cleared flags alone would not prove its
        // end, as they are also clear before it begins, so the dialog count is needed too:
        // second_refused is over at two dialogs with both flags down.
        ASSERT_TRUE(
            fake.record->wait([&] { return flags_clear() && fake.record->dialogs.size() == c.answers.size(); }));
    }
    // In training_refused the transcript and the downloads are busy as well, but the first answer
    // is false, so a single title is expected.
    EXPECT_EQ(titles(), c.expected_titles);
    EXPECT_EQ(fake.record->exit_code.has_value(), c.quits);
    EXPECT_EQ(cleanup_ran(), c.quits);
    for (const auto& dialog : fake.record->dialogs) {
        EXPECT_EQ(dialog.ok_label, "Quit anyway");
        EXPECT_EQ(dialog.level, platform::MessageLevel::Warning);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitChain,
    ::testing::Values(ChainCase{"all_accepted",
                                true,
                                true,
                                true,
                                true,
                                {true, true, true, true},
                                {"Update in progress", "Training in progress", "Unsaved transcript",
                                 "Downloads in progress"},
                                true},
                      ChainCase{"training_refused", true, false, true, true, {false}, {"Training in progress"}, false},
                      ChainCase{"second_refused",
                                false,
                                true,
                                false,
                                true,
                                {true, false},
                                {"Update in progress", "Downloads in progress"},
                                false},
                      ChainCase{"only_transcript", false, false, true, false, {true}, {"Unsaved transcript"}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(QuitTest, ARepeatedQuitWhileADialogWaitsIsIgnored) {
    busy(true, false, false, false);
    request_quit(fake.app);
    // The repeat has to arrive while the dialog is open, so the test waits for it before asking
    // again.
    ASSERT_TRUE(wait_dialogs(1));
    EXPECT_TRUE(flags().awaiting);
    request_quit(fake.app);
    // Counted without a wait: the repeat must be turned away before request_quit returns.
    EXPECT_EQ(testing::count_log_lines("Quit already awaiting confirmation, ignoring the repeat request"), 1u);
    answer(false);
    ASSERT_TRUE(fake.record->wait([] { return flags_clear(); }));
    EXPECT_EQ(titles().size(), 1u);
    EXPECT_FALSE(fake.record->exit_code);

    // Once answered, a new quit is accepted again.
    answer(true);
    // Training is still marked busy, so this quit opens a dialog of its own. The total of two is
    // one for each accepted quit and none for the repeat.
    request_quit(fake.app);
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
    EXPECT_EQ(titles().size(), 2u);
}

TEST_F(QuitTest, ABusyConditionIsReadWhenItsDialogIsReached) {
    busy(true, false, false, false);
    request_quit(fake.app);
    ASSERT_TRUE(wait_dialogs(1));
    // Downloads end while the training dialog is open: no downloads dialog.
    set_renderer_activity(*fake.app.state<RendererActivity>(), "downloads", false);
    // With its capital letter this kind matches nothing, so downloads stay ended. If it did match,
    // a downloads dialog would open with no answer queued for it.
    set_renderer_activity(*fake.app.state<RendererActivity>(), "Downloads", true);
    answer(true);
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
    EXPECT_EQ(titles(), std::vector<std::string>{"Training in progress"});
}

TEST_F(QuitTest, TerminateRequestWhileNothingIsBusyTerminatesNow) {
    // Now lets the system go ahead, so no later reply is owed and neither flag may stay raised.
    EXPECT_EQ(answer_terminate_request(fake.app), platform::TerminateReply::Now);
    EXPECT_TRUE(flags_clear());
    EXPECT_TRUE(titles().empty());
}

TEST_F(QuitTest, TerminateRequestWhileBusyAsksAndRepliesWithTheOutcome) {
    busy(false, false, false, true);
    // Later promises the system a reply, which arrives in termination_replies once the dialog is
    // answered.
    EXPECT_EQ(answer_terminate_request(fake.app), platform::TerminateReply::Later);
    ASSERT_TRUE(wait_dialogs(1));
    EXPECT_TRUE(flags().awaiting);
    EXPECT_TRUE(flags().reply_pending);
    // A second request while the first waits for its reply.
    EXPECT_EQ(answer_terminate_request(fake.app), platform::TerminateReply::Cancel);
    answer(false);
    ASSERT_TRUE(fake.record->wait([&] { return !fake.record->termination_replies.empty(); }));
    // One reply for two requests: the second was settled on the spot by Cancel, so only the first
    // is still owed one.
    EXPECT_EQ(fake.record->termination_replies, std::vector<bool>{false});
    EXPECT_FALSE(fake.record->exit_code);
    EXPECT_FALSE(cleanup_ran());

    answer(true);
    EXPECT_EQ(answer_terminate_request(fake.app), platform::TerminateReply::Later);
    // Replies add up over the test, so the second outcome is there when the list holds two.
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->termination_replies.size() == 2; }));
    EXPECT_EQ(fake.record->termination_replies, (std::vector<bool>{false, true}));
    // The clean-up ran before the positive reply; the system ends the process.
    EXPECT_TRUE(cleanup_ran());
    EXPECT_FALSE(cleanup_ran());
    EXPECT_FALSE(fake.record->exit_code);
}

TEST_F(QuitTest, TerminateRequestDuringAMenuQuitTakesItsOutcome) {
    busy(true, false, false, false);
    request_quit(fake.app);
    ASSERT_TRUE(wait_dialogs(1));
    // The menu's chain is waiting but owes no reply yet, so this request joins it and does not get
    // Cancel. It raises reply_pending and opens no dialog, which is why one title is expected at
    // the end.
    EXPECT_EQ(answer_terminate_request(fake.app), platform::TerminateReply::Later);
    EXPECT_TRUE(flags().reply_pending);
    answer(true);
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
    // This quit has two outcomes, the exit for the menu and the reply for the system. Each is
    // waited for, and their order is not checked.
    ASSERT_TRUE(fake.record->wait([&] { return !fake.record->termination_replies.empty(); }));
    EXPECT_EQ(fake.record->termination_replies, std::vector<bool>{true});
    EXPECT_EQ(titles().size(), 1u);
}

// The clean-up runs once. A re-arm before any way out leaves it armed; one
// sent during a way out (the page keeps calling while the app quits) is
// refused: the clean-up stays done and its mark stays.
TEST_F(QuitTest, CleanupRunsOnceAndAWayOutCannotBeRearmed) {
    reset_termination_cleanup(fake.app);
    cleanup_child_processes(fake.app);
    EXPECT_TRUE(cleanup_ran());
    // The look above lowered the flag, so finding it up after this call would mean a second
    // clean-up.
    cleanup_child_processes(fake.app);
    EXPECT_FALSE(cleanup_ran());
    reset_termination_cleanup(fake.app);
    EXPECT_FALSE(termination_cleanup_armed());
    EXPECT_TRUE(backend::is_exiting(*fake.app.state<backend::BackendProcess>()));
    cleanup_child_processes(fake.app);
    EXPECT_FALSE(cleanup_ran());
}

TEST_F(QuitTest, RendererActivityKindsAreMatchedExactly) {
    auto& activity = *fake.app.state<RendererActivity>();
    // Near misses of real kinds: wrong case, a trailing space, a hyphen for the underscore, and
    // nothing at all. They are ignored and switch no activity on.
    for (const char* kind : {"Downloads", "downloads ", "shell-update", ""})
        set_renderer_activity(activity, kind, true);
    auto now = current_renderer_activity(fake.app);
    EXPECT_FALSE(now.downloads || now.shell_update || now.unsaved_transcript);
    set_renderer_activity(activity, "downloads", true);
    set_renderer_activity(activity, "unsaved_transcript", true);
    // The earlier result is a snapshot, so it has to be read again to show the two changes.
    now = current_renderer_activity(fake.app);
    EXPECT_TRUE(now.downloads);
    EXPECT_TRUE(now.unsaved_transcript);
    EXPECT_FALSE(now.shell_update);
}

TEST_F(QuitTest, QuitMenuReplacesTheSystemQuitAndReachesTheQuit) {
    ASSERT_TRUE(setup_quit_menu(fake.app));
    ASSERT_TRUE(fake.record->app_menu);
    // std::get throws if the first entry is not a submenu, which fails the test.
    auto& submenu = *std::get<std::shared_ptr<platform::Submenu>>(fake.record->app_menu->entries.front());
    auto last = std::get<std::shared_ptr<platform::MenuItem>>(submenu.entries.back());
    EXPECT_EQ(last->id(), "app-quit");
    EXPECT_EQ(last->text(), "Quit Vireth Lumora");
    EXPECT_EQ(last->accelerator(), "CmdOrCtrl+Q");
    for (const auto& entry : submenu.entries) {
        if (auto* item = std::get_if<std::shared_ptr<platform::MenuItem>>(&entry)) {
            // The default item must be gone; left beside the new one, it would offer a quit that
            // does not pass through the confirmation. Entries of other types give a null pointer
            // and are skipped.
            EXPECT_NE((*item)->id(), "quit");
        }
    }
    // Ids other than "app-quit" must not start a quit.
    fake.record->app_menu_handler("hide");
    EXPECT_FALSE(flags().awaiting);
    fake.record->app_menu_handler("app-quit");
    ASSERT_TRUE(fake.record->wait([&] { return fake.record->exit_code.has_value(); }));
}

TEST_F(QuitTest, QuitMenuOnAnEmptyFirstSubmenuOnlyAppends) {
    // With no last item to replace, the quit item has to end up as the only entry.
    fake.record->default_menu = platform::Menu{{std::make_shared<platform::Submenu>()}};
    ASSERT_TRUE(setup_quit_menu(fake.app));
    auto& submenu = *std::get<std::shared_ptr<platform::Submenu>>(fake.record->app_menu->entries.front());
    ASSERT_EQ(submenu.entries.size(), 1u);
    EXPECT_EQ(std::get<std::shared_ptr<platform::MenuItem>>(submenu.entries[0])->id(), "app-quit");
}

// A menu of an unexpected shape is not an error: the call still returns true and simply sets no
// menu. The second half checks the same for a menu without entries.
TEST_F(QuitTest, QuitMenuIsNotInstalledWhenTheFirstEntryIsNoSubmenu) {
    fake.record->default_menu = platform::Menu{{std::make_shared<platform::MenuItem>("x", "X")}};
    EXPECT_TRUE(setup_quit_menu(fake.app));
    EXPECT_FALSE(fake.record->app_menu);
    fake.record->default_menu = platform::Menu{};
    EXPECT_TRUE(setup_quit_menu(fake.app));
    EXPECT_FALSE(fake.record->app_menu);
}

}  // namespace
}  // namespace quon_lumora::main
