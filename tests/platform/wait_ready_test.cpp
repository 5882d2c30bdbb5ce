// posix::wait_ready, the one wait for a single descriptor: ready, hung up,
// or out of time, and never cut short by a signal.
#include "platform/posix/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace quon_lumora::posix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

TEST(WaitReady, AReadyDescriptorAnswersAtOnceAndAHangUpCountsAsReady) {
    Pipe pipe;
    EXPECT_EQ(wait_ready(pipe.write.get(), POLLOUT, Clock::now()), 0);
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    EXPECT_EQ(wait_ready(pipe.read.get(), POLLIN), 0);

    // The reader's next read reports the end, so the wait must not hold it.
    Pipe ended;
    ended.write.reset();
    EXPECT_EQ(wait_ready(ended.read.get(), POLLIN), 0);
}

TEST(WaitReady, NothingToReadTimesOutNoSoonerThanTheDeadline) {
    Pipe pipe;
    for (const auto wait : {0ms, 30ms}) {
        const auto deadline = Clock::now() + wait;
        EXPECT_EQ(wait_ready(pipe.read.get(), POLLIN, deadline), ETIMEDOUT);
        EXPECT_GE(Clock::now(), deadline);
    }
}

TEST(WaitReady, ASignalDuringTheWaitDoesNotEndIt) {
    struct sigaction quiet {};
    quiet.sa_handler = +[](int) {};  // no SA_RESTART: poll returns EINTR
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &before), 0);
    itimerval every_5ms{{0, 5000}, {0, 5000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);

    Pipe pipe;
    const auto deadline = Clock::now() + 60ms;
    const int result = wait_ready(pipe.read.get(), POLLIN, deadline);
    const auto ended = Clock::now();

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_GE(ended, deadline);
}

}  // namespace
}  // namespace quon_lumora::posix
