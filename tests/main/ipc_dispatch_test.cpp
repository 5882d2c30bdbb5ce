#include "main/ipc_dispatch.hpp"

#include "platform/framework/runtime.hpp"
#include "support/deadlines.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::main::ipc {
namespace {

TEST(CommandTable, EveryNameIsFoundExactlyAsWritten) {
    std::set<std::string_view> seen;
    for (const auto& entry : command_table()) {
        const CommandEntry* found = find_command(entry.name);
        ASSERT_NE(found, nullptr) << entry.name;
        EXPECT_EQ(found, &entry);
        EXPECT_TRUE(seen.insert(entry.name).second) << "duplicate " << entry.name;
    }
}

TEST(CommandTable, ModesAndLengthsAreAsDeclared) {
    int sync = 0;
    std::set<std::size_t> lengths;
    for (const auto& entry : command_table()) {
        sync += entry.mode == Mode::Sync;
        lengths.insert(entry.name.size());
    }
    // install_system_packages waits for pkexec, and the preference calls sync
    // files, so they run off the main thread.
    EXPECT_EQ(sync, 21);
    EXPECT_EQ(*lengths.begin(), 11u);
    EXPECT_EQ(*lengths.rbegin(), 35u);
    for (std::size_t missing : {14u, 30u, 32u}) EXPECT_FALSE(lengths.contains(missing)) << missing;
    EXPECT_EQ(command_table()[0].name, "set_training_active");
    EXPECT_EQ(command_table()[57].name, "start_managed_server");
    EXPECT_EQ(command_table()[64].name, "has_initialized_app_window_layout");
    // The page's whole interface: a row dropped or added changes it.
    EXPECT_EQ(command_table().size(), 65u);
}

// Every row of the command table as written, and the ones whose tasks keep
// the order they were sent in: a row whose mode or place in the command
// order is lost on its way into the table, or one moved out of line,
// changes what the page sees.
TEST(CommandTable, EachNameHasItsModeAndItsPlaceInTheCommandOrder) {
    struct Row {
        std::string_view name;
        Mode mode;
        Order order;
    };
    const std::vector<Row> rows = {
#define QUON_LUMORA_ROW(name, mode, order) {#name, Mode::mode, Order::order},
        QUON_LUMORA_COMMANDS(QUON_LUMORA_ROW)
#undef QUON_LUMORA_ROW
    };
    ASSERT_EQ(rows.size(), command_table().size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CommandEntry& entry = command_table()[i];
        EXPECT_EQ(entry.name, rows[i].name) << i;
        EXPECT_EQ(entry.mode, rows[i].mode) << rows[i].name;
        EXPECT_EQ(entry.order, rows[i].order) << rows[i].name;
        EXPECT_NE(entry.handler, nullptr) << rows[i].name;
        // A task that keeps an order runs off the thread calls arrive on.
        if (entry.order != Order::Free) {
            EXPECT_EQ(entry.mode, Mode::Async) << rows[i].name;
        }
    }
    const std::set<std::string_view> in_line = {"start_managed_server", "start_server",         "stop_server",
                                                "start_install",        "start_backend_update", "start_managed_repair"};
    // The preference files and markers are synced, so their calls leave the
    // window's thread, one at a time in the order they came.
    const std::set<std::string_view> in_turn = {"mark_in_app_relaunch",
                                                "clear_in_app_relaunch",
                                                "get_close_to_tray",
                                                "set_close_to_tray",
                                                "get_launch_at_login",
                                                "set_launch_at_login",
                                                "reset_app_window_layout_initialized",
                                                "mark_app_window_layout_initialized",
                                                "has_initialized_app_window_layout"};

    std::set<std::string_view> found_in_line, found_in_turn;
    for (const auto& entry : command_table()) {
        if (entry.order == Order::InLine) found_in_line.insert(entry.name);
        if (entry.order == Order::InTurn) found_in_turn.insert(entry.name);
    }
    EXPECT_EQ(found_in_line, in_line);
    EXPECT_EQ(found_in_turn, in_turn);
}

TEST(CommandTable, NearMissesAreUnknown) {
    for (std::string_view name :
         {"Stop_server", "stop_server ", " stop_server", "stop_serve", "stop_serverx", "STOP_SERVER", "", "stop",
          "plugin:app|version", "start_managed_server\n", "has_initialized_app_window_layout_"}) {
        EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
    }
}

// --- the way out ------------------------------------------------------------------

constexpr std::string_view quitting = "Vireth Lumora is quitting, so nothing new is started.";

// What one call was answered, every time it was.
struct Answers {
    std::mutex mutex;
    std::vector<std::string> texts;

    platform::Responder responder() {
        return platform::Responder([this](IpcAnswer answer) {
            std::lock_guard lock(mutex);
            texts.push_back(answer ? std::get<Json>(*answer).dump() : "err: " + answer.error());
        });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

const std::string quitting_answer = "err: " + std::string(quitting);

TEST(AnswersInFlight, ACallTooLateForTheExitIsAnsweredOnceThatTheAppQuits) {
    AnswersInFlight in_flight;
    Answers late;
    Answers after;
    const auto ticket = in_flight.open(late.responder());
    ASSERT_TRUE(ticket);
    EXPECT_EQ(in_flight.close(std::chrono::milliseconds(20)), 1u);
    EXPECT_EQ(late.seen(), std::vector<std::string>{quitting_answer});
    // Its own answer, when it comes, is dropped.
    in_flight.answer(*ticket, IpcAnswer(Json(true)));
    EXPECT_EQ(late.seen(), std::vector<std::string>{quitting_answer});
    // A call from then on never runs.
    EXPECT_FALSE(in_flight.open(after.responder()));
    EXPECT_EQ(after.seen(), std::vector<std::string>{quitting_answer});
}

TEST(AnswersInFlight, TheExitWaitsForTheAnswerOfACallStillRunning) {
    AnswersInFlight in_flight;
    Answers running;
    const auto ticket = in_flight.open(running.responder());
    ASSERT_TRUE(ticket);
    std::atomic<bool> closing{false};
    std::thread task([&] {
        while (!closing.load()) std::this_thread::yield();
        in_flight.answer(*ticket, IpcAnswer(Json("done")));
    });
    closing.store(true);
    EXPECT_EQ(in_flight.close(testing::WAIT_DEADLINE), 0u);
    task.join();
    EXPECT_EQ(running.seen(), std::vector<std::string>{"\"done\""});
}

// Answers from tasks racing the exit's: every call is answered exactly once,
// by whichever comes first.
TEST(AnswersInFlight, ATaskRacingTheExitNeverAnswersTwice) {
    constexpr int calls = 64;
    AnswersInFlight in_flight;
    std::vector<std::unique_ptr<Answers>> answers;
    std::vector<AnswersInFlight::Ticket> tickets;
    for (int i = 0; i < calls; ++i) {
        answers.push_back(std::make_unique<Answers>());
        tickets.push_back(*in_flight.open(answers.back()->responder()));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> tasks;
    for (int i = 0; i < calls; ++i) {
        tasks.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            in_flight.answer(tickets[i], IpcAnswer(Json(i)));
        });
    }
    go.store(true);
    const std::size_t late = in_flight.close(std::chrono::milliseconds(0));
    for (auto& task : tasks) task.join();
    std::size_t refused = 0;
    for (int i = 0; i < calls; ++i) {
        const auto seen = answers[i]->seen();
        ASSERT_EQ(seen.size(), 1u) << i;
        if (seen[0] == quitting_answer) {
            ++refused;
        } else {
            EXPECT_EQ(seen[0], std::to_string(i));
        }
    }
    EXPECT_EQ(refused, late);
}

// What the jobs of a test did, in the order they did it, from any thread.
class JobNotes {
public:
    void operator()(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Whether `count` notes arrive before the deadline.
    bool reach(std::size_t count) {
        return testing::eventually([&] {
            std::lock_guard lock(mutex_);
            return events_.size() == count;
        });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// One pool thread for the turns; the jobs wait on `released` where a test
// holds them.
class TurnsAtTheCleanUp : public ::testing::Test {
protected:
    platform::Runtime runtime{1};
    Turns turns;
    JobNotes note;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(TurnsAtTheCleanUp, TheWaitingTurnsAreRefusedAndTheRunningOneEnds) {
    std::promise<void> started;
    auto job = [&](const std::string& name, std::function<void()> body) {
        return Turns::Job{[this, name, body]() -> std::function<void()> {
                              if (body) body();
                              note(name + " ran");
                              return nullptr;
                          },
                          [this, name](const std::string& why) { note(name + " refused: " + why); }};
    };
    turns.add(runtime, job("first", [&] {
                  started.set_value();
                  released.wait();
              }));
    turns.add(runtime, job("second", nullptr));
    turns.add(runtime, job("third", nullptr));
    ASSERT_EQ(started.get_future().wait_for(testing::WAIT_DEADLINE), std::future_status::ready);
    turns.close();
    turns.add(runtime, job("after", nullptr));
    release.set_value();
    // The first job's task still runs to its end.
    EXPECT_TRUE(note.reach(4));
    const std::string refused = " refused: " + std::string(quitting);
    EXPECT_EQ(note.all(),
              (std::vector<std::string>{"second" + refused, "third" + refused, "after" + refused, "first ran"}));
}

// A call sent once the one before it has answered waits behind nothing:
// the exit runs it even while the pool's task has not yet come back for it.
TEST_F(TurnsAtTheCleanUp, AJobAddedAfterTheAnswerBeforeItStillRuns) {
    std::promise<void> answering;
    turns.add(runtime, Turns::Job{[&]() -> std::function<void()> {
                                      note("first ran");
                                      return [&] {
                                          note("first answered");
                                          answering.set_value();
                                          released.wait();  // the task comes back for the next job later
                                      };
                                  },
                                  [&](const std::string& why) { note("first refused: " + why); }});
    ASSERT_EQ(answering.get_future().wait_for(testing::WAIT_DEADLINE), std::future_status::ready);
    turns.add(runtime, Turns::Job{[&]() -> std::function<void()> {
                                      note("second ran");
                                      return nullptr;
                                  },
                                  [&](const std::string& why) { note("second refused: " + why); }});
    turns.close();
    release.set_value();
    EXPECT_TRUE(note.reach(3));
    EXPECT_EQ(note.all(), (std::vector<std::string>{"first ran", "first answered", "second ran"}));
}

}  // namespace
}  // namespace quon_lumora::main::ipc
