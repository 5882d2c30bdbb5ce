// xclip holding the X clipboard as another program does: bytes of one
// target (a file manager's URI list, an editor's PNG), until the object
// ends. Header-only, for the GUI tests.
#pragma once

#include "platform/posix/process.hpp"

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <thread>

namespace quon_lumora::testing {

class XClipboard {
public:
    XClipboard(const std::string& target, std::string_view bytes) {
        posix::SpawnOptions options;
        options.program = "xclip";
        // -verbose keeps it in the foreground, where its end is ours.
        options.args = {"-verbose", "-selection", "clipboard", "-target", target, "-in"};
        options.stdin_mode = posix::Stdio::Pipe;
        auto child = posix::spawn(options);
        if (!child) {
            seen_ = child.error();
            return;
        }
        child_ = std::move(*child);
        while (!bytes.empty()) {
            const ssize_t n = ::write(child_.stdin_pipe.get(), bytes.data(), bytes.size());
            if (n <= 0) break;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        child_.stdin_pipe.reset();
        // It says so once it owns the selection.
        char buffer[1024];
        for (ssize_t n; !owned() && (n = ::read(child_.stderr_pipe.get(), buffer, sizeof buffer)) > 0;) {
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        // It tells of every request it answers: read on, so it never waits
        // on a full pipe.
        drain_ = std::thread([fd = child_.stderr_pipe.get()] {
            char rest[4096];
            while (::read(fd, rest, sizeof rest) > 0) {
            }
        });
    }
    ~XClipboard() {
        if (child_.pid() > 0) {
            (void)child_.signal(SIGTERM);
            (void)child_.wait();
        }
        if (drain_.joinable()) drain_.join();
    }
    XClipboard(const XClipboard&) = delete;
    XClipboard& operator=(const XClipboard&) = delete;

    bool owned() const { return seen_.find("Waiting for selection requests") != std::string::npos; }
    const std::string& output() const { return seen_; }

private:
    posix::Child child_;
    std::string seen_;
    std::thread drain_;
};

}  // namespace quon_lumora::testing
