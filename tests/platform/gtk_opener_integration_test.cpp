// The GTK platform's link opener with a fake xdg-open first in PATH: off the
// main thread (the sign-in's worker) the caller learns that no handler took
// the link, and an opener still running when the wait ends has handed the
// link over; the main thread never waits for the opener and only learns
// whether it started. The test sets how long a worker waits (the platform's
// test switch of QUON_LUMORA_TEST_OPENER_WAIT_MS): a slow fake's exit is
// always awaited, and a fake that goes on running is given up on at once.
#include "platform/gtk/internal/gtk_platform.hpp"
#include "support/deadlines.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;

// A platform whose workers wait this long for the opener; the calling
// thread is its main thread.
std::unique_ptr<platform::gtk::GtkPlatform> platform_waiting(std::chrono::milliseconds wait) {
    platform::TestSwitches switches;
    switches.opener_wait = wait;
    return std::make_unique<platform::gtk::GtkPlatform>(switches);
}

Status open_from_worker(platform::gtk::GtkPlatform& platform, const std::string& url) {
    Status opened;
    std::thread worker([&] { opened = platform.open_url(url); });
    worker.join();
    return opened;
}

TEST(GtkOpener, AWorkerLearnsTheOpenersFailureAndTheMainThreadDoesNotWait) {
    TempDir dir("ql-gtk-opener");
    const std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + path_before).c_str(), 1);
    ::setenv("QUON_FAKE_OPENER_LOG", (dir / "calls.jsonl").c_str(), 1);
    ::setenv("QUON_FAKE_OPENER_STATUS", "3", 1);

    struct Case {
        std::chrono::milliseconds wait;
        const char* delay_ms;
        std::string expected;  // empty: a success
    };
    const Case cases[] = {
        // Its exit status is awaited however long the fake takes to start.
        {WAIT_DEADLINE, "0", "xdg-open exited with status 3"},
        // Still running when the wait ends: it has handed the link over.
        {50ms, "5000", ""},
    };
    for (const auto& c : cases) {
        ::setenv("QUON_FAKE_OPENER_DELAY_MS", c.delay_ms, 1);
        const Status opened = open_from_worker(*platform_waiting(c.wait), "https://example.test/sign-in");
        EXPECT_EQ(opened ? std::string() : opened.error(), c.expected) << c.wait.count() << " ms";
    }
    ::setenv("QUON_FAKE_OPENER_DELAY_MS", "0", 1);
    const auto platform = platform_waiting(WAIT_DEADLINE);
    EXPECT_TRUE(platform->open_url("https://example.test/sign-in"));
    // Only web and mail links are handed over at all.
    const Status file_link = open_from_worker(*platform, "file:///etc/passwd");
    EXPECT_EQ(file_link ? std::string() : file_link.error(), "Only web and mail links can be opened");

    ::setenv("PATH", path_before.c_str(), 1);
    for (const char* name : {"QUON_FAKE_OPENER_LOG", "QUON_FAKE_OPENER_STATUS", "QUON_FAKE_OPENER_DELAY_MS"}) {
        ::unsetenv(name);
    }
}

}  // namespace
}  // namespace quon_lumora::testing
