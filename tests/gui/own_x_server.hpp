// An X server of a test's own (Xvfb), whose end a test can choose: the
// display a program under test loses. Header-only, for the GUI tests.
#pragma once

#include "platform/posix/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
    void end() {
        if (child.pid() > 0 && !child.status()) {
            (void)child.signal(SIGTERM);
            (void)child.wait();
        }
    }
};

}  // namespace quon_lumora::testing
