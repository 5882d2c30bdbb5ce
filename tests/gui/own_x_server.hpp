// An X server of a test's own (Xvfb), whose end a test can choose: the
// display a program under test loses. Header-only, for the GUI tests.
#pragma once

#include "platform/posix/process.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace quon_lumora::testing {

// An X server of the test's own; its display number once it is ready.
struct OwnXServer {
    posix::Child child;
    std::string display;

    OwnXServer() {
        posix::SpawnOptions options;
        options.program = "Xvfb";
        options.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        options.stdout_mode = posix::Stdio::Pipe;
        options.stderr_mode = posix::Stdio::Null;
        auto started = posix::spawn(options);
        if (!started) return;
        child = std::move(*started);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{child.stdout_pipe.get(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(child.stdout_pipe.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = text.find('\n'); end != std::string::npos) display = ":" + text.substr(0, end);
    }
    ~OwnXServer() { end(); }

    // The window program with this test HOME on this display.
    HeadlessOptions program_options(const std::filesystem::path& home) const {
        HeadlessOptions options;
        options.program = QUON_LUMORA_GTK_BIN;
        options.home = home;
        options.env["DISPLAY"] = display;
        return options;
    }

    // Ends the display under `app`, which exits with status 1 and says why.
    void end_under(HeadlessApp& app) {
        end();
        auto status = app.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status) << app.stderr_text();
        EXPECT_EQ(status->code(), 1) << app.stderr_text();
        EXPECT_NE(app.stderr_text().find("The display went away"), std::string::npos) << app.stderr_text();
    }
    void end() {
        if (child.pid() > 0 && !child.status()) {
            (void)child.signal(SIGTERM);
            (void)child.wait();
        }
    }
};

}  // namespace quon_lumora::testing
