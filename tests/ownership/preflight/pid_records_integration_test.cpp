// The backend's pid records read against real processes in a real virtual
// environment.
#include "ownership/preflight/pid_records.hpp"

#include "backend/process_identity.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

namespace quon_lumora::ownership::preflight::pid_records {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

using Running = quon_lumora::testing::RunningChild;

// Checks which pid, if any, is reported for a port from the record files in an install directory.
// SetUp builds a real virtual environment there and puts a copy of sleep in its bin directory as
// the server program. A test starts a process, writes a record naming its pid, and asks for the
// live backend on a port. The answer depends on the file names, their content, and the state,
// start time and program of the running process, so each test changes one of these and asks again.
// The fixture is new for every test, so no records carry over between them.
class PidRecords : public ::testing::Test {
protected:
    void SetUp() override {
        lumora_ = dir_.path() / "lumora";
        env_ = lumora_ / "morvane_lumora";
        posix::SpawnOptions options;
        options.program = "python3";
        // Pip is left out because the tests use only the environment's interpreter, its pyvenv.cfg
        // and its bin directory.
        options.args = {"-m", "venv", "--without-pip", env_.string()};
        auto child = posix::spawn(options);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-built environment.
        ASSERT_TRUE(child);
        auto status = child->wait();
        ASSERT_TRUE(status && status->success());
        // A copy, not a link to /bin/sleep, gives the process a program path of its own inside the
        // environment.
        fs::copy_file("/bin/sleep", env_ / "bin" / "lumora-server");
    }

    Running start(const fs::path& program, std::vector<std::string> args) {
        Running running{quon_lumora::testing::spawn_quiet(program, std::move(args))};
        // The records are judged by the program the process runs, so wait
        // until the exec has happened.
        (void)quon_lumora::testing::wait_exec(running.pid(), program);
        return running;
    }
    Running backend() { return start(env_ / "bin" / "lumora-server", {"30"}); }

    // Writes the pid on the first line and, unless the offset is nullopt, a start time on the
    // second. The offset shifts the real start time in seconds: 1.5 records a start one and a half
    // seconds later than the true one. The file name carries both port and pid.
    void record(std::uint16_t port, std::uint32_t pid, std::optional<double> start_offset = 0.0) {
        std::string content = fmt::format("{}\n", pid);
        if (start_offset) {
            auto started = backend::process_identity::process_start_time_secs(pid).value_or(0);
            content += fmt::format("{:.3f}\n", started + *start_offset);
        }
        write_text(lumora_ / fmt::format("lumora-{}-{}.pid", port, pid), content);
    }

    TempDir dir_{"ql-pid-records"};
    fs::path lumora_;
    fs::path env_;
};

TEST_F(PidRecords, ALiveBackendOfThisInstallIsFoundOnItsPortOnly) {
    auto server = backend();
    record(8890, server.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8890), server.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8889), std::nullopt);
    // 889 is the beginning of 8890, so a port compared only as a text prefix would match here.
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 889), std::nullopt);
}

TEST_F(PidRecords, StartTimeDecidesWhetherAPidWasReused) {
    struct Case {
        std::optional<double> offset;
        bool live;
    };
    // Half a second of difference either way is still the same process, while one and a half
    // seconds means the pid now belongs to another. A record without a start time is accepted on
    // its pid alone.
    for (const Case c :
         {Case{1.5, false}, Case{-1.5, false}, Case{0.5, true}, Case{-0.5, true}, Case{std::nullopt, true}}) {
        auto server = backend();
        record(8888, server.pid(), c.offset);
        EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888).has_value(), c.live) << (c.offset ? *c.offset : 99.0);
        // Every round uses port 8888, so the old record has to go before the next process gets its
        // own.
        fs::remove(lumora_ / fmt::format("lumora-8888-{}.pid", server.pid()));
    }
}

TEST_F(PidRecords, ExitedAndZombieProcessesAreNotLive) {
    auto exited = backend();
    const auto exited_pid = exited.pid();
    record(8888, exited_pid);
    exited.reap();
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt);

    posix::SpawnOptions options;
    options.program = (env_ / "bin" / "lumora-server").string();
    // Sleeping for 0 seconds ends the child at once, and it stays a zombie until something waits
    // for it. It is spawned directly because start() would wait to see a program that may already
    // be gone.
    options.args = {"0"};
    auto spawned = posix::spawn(options);
    ASSERT_TRUE(spawned);
    Running zombie{std::move(*spawned)};
    // No start time is recorded, so a mismatch there cannot be what rules the pid out.
    record(8889, zombie.pid(), std::nullopt);
    ASSERT_TRUE(quon_lumora::testing::eventually([&] { return backend::process_identity::is_zombie(zombie.pid()); }));
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8889), std::nullopt);
}

TEST_F(PidRecords, AForeignProcessCountsOnlyWhileTheInterpretersAreUncertain) {
    auto other = start("/bin/sleep", {"30"});
    record(8888, other.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt);

    auto python = start(env_ / "bin" / "python3", {"-c", "import time; time.sleep(30)"});
    record(8891, python.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8891), python.pid());

    // Without this file the interpreters are uncertain, and the record on 8888 that was refused
    // above now counts although nothing about its process has changed.
    fs::remove(env_ / "pyvenv.cfg");
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), other.pid());
}

TEST_F(PidRecords, PidZeroAndOneAreNeverABackend) {
    // Uncertain interpreters would otherwise let any live process count.
    fs::remove(env_ / "pyvenv.cfg");
    write_text(lumora_ / "lumora-8888-0.pid", "0\n");
    write_text(lumora_ / "lumora-8888-1.pid", "1\n");
    write_text(lumora_ / "lumora-8888-+1.pid", "1\n");
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt);
    // The port records are removed first, so only the legacy file can give an answer in these
    // rounds.
    for (const char* legacy : {"0\n", "1\n", " +1 \n"}) {
        fs::remove_all(lumora_ / "lumora-8888-0.pid");
        fs::remove_all(lumora_ / "lumora-8888-1.pid");
        fs::remove_all(lumora_ / "lumora-8888-+1.pid");
        write_text(lumora_ / "lumora.pid", legacy);
        EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8890), std::nullopt) << legacy;
    }
}

TEST_F(PidRecords, TheLegacyRecordAnswersEveryPortUnlessThePidHasAPortRecord) {
    auto server = backend();
    write_text(lumora_ / "lumora.pid", fmt::format("{}\n", server.pid()));
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), server.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8907), server.pid());

    // Once the pid has a record for 8890, the legacy file no longer speaks for it on other ports:
    // 8888 changes from a match to nothing.
    record(8890, server.pid());
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt);
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8890), server.pid());

    for (const char* bad : {"", "abc\n", "-5\n", "99999999999\n"}) {
        write_text(lumora_ / "lumora.pid", bad);
        EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt) << bad;
    }
}

TEST_F(PidRecords, MissingHomeAndOddNamesAreNothing) {
    // A missing directory gives an empty result, not an exception.
    EXPECT_EQ(live_backend_pid_on_port_in(dir_.path() / "absent", 8888), std::nullopt);
    auto server = backend();
    for (const auto& name :
         {fmt::format("lumora-8888-{}.pid.tmp", server.pid()), fmt::format("lumora-8888-{}x.pid", server.pid()),
          std::string("lumora-8888-.pid"), fmt::format("Lumora-8888-{}.pid", server.pid())})
        write_text(lumora_ / name, "x\n");
    EXPECT_EQ(live_backend_pid_on_port_in(lumora_, 8888), std::nullopt);
}

TEST(PidRecordNames, PidPartIsAnUnsigned32BitDecimal) {
    EXPECT_EQ(record_pid("lumora-8888-42.pid", "lumora-8888-", ".pid"), 42u);
    EXPECT_EQ(record_pid("lumora-8888-+42.pid", "lumora-8888-", ".pid"), 42u);
    // 4294967295 is the largest unsigned 32-bit value; the next number up is refused, not wrapped
    // round to 0.
    EXPECT_EQ(record_pid("lumora-8888-4294967295.pid", "lumora-8888-", ".pid"), 4294967295u);
    EXPECT_EQ(record_pid("lumora-8888-4294967296.pid", "lumora-8888-", ".pid"), std::nullopt);
    EXPECT_EQ(record_pid("lumora-8888-.pid", "lumora-8888-", ".pid"), std::nullopt);
    EXPECT_EQ(record_pid("lumora-8888-1 .pid", "lumora-8888-", ".pid"), std::nullopt);
    // The prefix ends in a dash that this name lacks, so it does not match at all.
    EXPECT_EQ(record_pid("lumora-8888.pid", "lumora-8888-", ".pid"), std::nullopt);
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::pid_records
