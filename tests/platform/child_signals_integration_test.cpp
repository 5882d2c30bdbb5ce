// What a child's signals reach once the child has been reaped: nothing. Its
// id may have gone to another process (or another process's group) since.
#include "platform/posix/process.hpp"
#include "support/deadlines.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

namespace quon_lumora::posix {
namespace {

using Clock = std::chrono::steady_clock;

// Reads `fd` until what it gave ends with `line`, its end, or the deadline.
std::string read_until_line(int fd, std::string_view line, Clock::time_point deadline) {
    std::string seen;
    while (!seen.ends_with(line)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// Kills the group of a test's child at the end, whatever the test saw.
struct GroupKiller {
    pid_t pgid;
    ~GroupKiller() { (void)::killpg(pgid, SIGKILL); }
};

TEST(ChildSignals, AReapedLeadersGroupIsNotSignalledThroughIt) {
    // The leader leaves a member in its group and ends. The member says
    // which signals reach it; SIGUSR1 ends it.
    constexpr const char* leader = R"(
import os, signal
if os.fork():
    os._exit(0)
def say(word):
    os.write(1, (word + "\n").encode())
def marker(*_):
    say("usr1")
    os._exit(0)
signal.signal(signal.SIGHUP, lambda *_: say("hup"))
signal.signal(signal.SIGUSR1, marker)
say("ready")
while True:
    signal.pause()
)";
    SpawnOptions options;
    options.program = "python3";
    options.args = {"-c", leader};
    options.stderr_mode = Stdio::Inherit;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    GroupKiller killer{child->pid()};
    const auto deadline = Clock::now() + testing::WAIT_DEADLINE;
    ASSERT_EQ(read_until_line(child->stdout_pipe.get(), "ready\n", deadline), "ready\n");
    ASSERT_TRUE(child->wait());

    // The member keeps the group's id taken, so the test's own killpg is
    // safe. A signal sent before the marker is taken before it: it was
    // pending by then, and the lower number goes first.
    EXPECT_TRUE(child->signal_group(SIGHUP));
    ASSERT_EQ(::killpg(child->pid(), SIGUSR1), 0);
    EXPECT_EQ(read_until_line(child->stdout_pipe.get(), "usr1\n", deadline), "usr1\n");
}

TEST(ChildSignals, SignallingAReapedChildIsNoFailure) {
    for (const bool group : {false, true}) {
        SpawnOptions options;
        options.program = "true";
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        options.new_process_group = group;
        auto child = spawn(options);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait());
        EXPECT_TRUE(child->signal(SIGKILL)) << group;
        EXPECT_TRUE(child->signal_group(SIGKILL)) << group;
    }
}

}  // namespace
}  // namespace quon_lumora::posix
