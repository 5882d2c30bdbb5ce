// The GTK platform's link opener with a fake xdg-open first in PATH: off the
// main thread (the sign-in's worker) the caller learns that no handler took
// the link; the main thread never waits for the opener and only learns
// whether it started.
#include "platform/gtk/gtk_platform.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace quon_lumora::testing {
namespace {

TEST(GtkOpener, AWorkerLearnsTheOpenersFailureAndTheMainThreadDoesNotWait) {
    TempDir dir("ql-gtk-opener");
    const std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + path_before).c_str(), 1);
    ::setenv("QUON_FAKE_OPENER_LOG", (dir / "calls.jsonl").c_str(), 1);
    ::setenv("QUON_FAKE_OPENER_STATUS", "3", 1);

    platform::gtk::GtkPlatform platform;  // this thread is its main thread
    Status from_worker;
    std::thread worker([&] { from_worker = platform.open_url("https://example.test/sign-in"); });
    worker.join();
    EXPECT_EQ(from_worker ? std::string() : from_worker.error(), "xdg-open exited with status 3");
    EXPECT_TRUE(platform.open_url("https://example.test/sign-in"));
    // Only web and mail links are handed over at all.
    Status file_link;
    std::thread other([&] { file_link = platform.open_url("file:///etc/passwd"); });
    other.join();
    EXPECT_EQ(file_link ? std::string() : file_link.error(), "Only web and mail links can be opened");

    ::setenv("PATH", path_before.c_str(), 1);
    ::unsetenv("QUON_FAKE_OPENER_LOG");
    ::unsetenv("QUON_FAKE_OPENER_STATUS");
}

}  // namespace
}  // namespace quon_lumora::testing
