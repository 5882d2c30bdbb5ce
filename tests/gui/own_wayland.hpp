// A Wayland desktop of a test's own: weston's headless backend (no seat, no
// input, no clipboard) on a socket in a private 0700 runtime folder, and a
// session bus of its own, both ended with the object. The window program
// runs there with GDK_BACKEND=wayland. Header-only, for the GUI tests.
#pragma once

#include "platform/posix/process.hpp"
#include "support/deadlines.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace quon_lumora::testing {

class OwnWayland {
public:
    OwnWayland() : runtime_dir_("ql-wayland") {
        posix::SpawnOptions options;
        options.program = "weston";
        options.args = {"--backend=headless-backend.so", "--socket=" + std::string(socket_name), "--idle-time=0",
                        "--no-config"};
        auto env = posix::Environment::current();
        env.set("XDG_RUNTIME_DIR", runtime_dir_.path().string());
        for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"}) env.remove(name);
        options.env = std::move(env);
        options.stdout_mode = posix::Stdio::Null;
        options.stderr_mode = posix::Stdio::Null;
        // Weston's own clients (its shell, its keyboard) are in its group,
        // which the end signals whole.
        options.new_process_group = true;
        auto started = posix::spawn(options);
        if (!started) {
            failure_ = "weston could not start: " + started.error();
            return;
        }
        child_ = std::move(*started);
        if (!eventually([&] { return accepts() || child_exited(); }, WAIT_DEADLINE)) {
            failure_ = "weston never opened its socket";
        } else if (child_exited()) {
            failure_ = "weston ended at its start";
        }
    }
    ~OwnWayland() { end(); }
    OwnWayland(const OwnWayland&) = delete;
    OwnWayland& operator=(const OwnWayland&) = delete;

    // Empty when the compositor and the bus run.
    std::string failure() const {
        if (!failure_.empty()) return failure_;
        if (!bus_.running()) return "no session bus";
        return {};
    }
    std::filesystem::path socket() const { return runtime_dir_.path() / socket_name; }
    const std::string& bus_address() const { return bus_.address(); }

    // `options` of the window program, on this compositor and this bus.
    HeadlessOptions on_wayland(HeadlessOptions options) const {
        options.program = QUON_LUMORA_GTK_BIN;
        options.env["GDK_BACKEND"] = "wayland";
        // An absolute path: the program keeps a runtime folder of its own.
        options.env["WAYLAND_DISPLAY"] = socket().string();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
        options.unset.push_back("DISPLAY");
        return options;
    }

    void end() {
        if (child_.pid() <= 0 || child_.status()) return;
        (void)child_.signal_group(SIGTERM);
        if (auto ended = child_.wait_for(WAIT_DEADLINE); !ended || !*ended) {
            (void)child_.signal_group(SIGKILL);
            (void)child_.wait();
        }
        // Its clients end with its socket; any still there go too.
        (void)::killpg(child_.pid(), SIGKILL);
    }

private:
    static constexpr const char* socket_name = "wayland-test";

    bool child_exited() {
        auto ended = child_.try_wait();
        return ended && *ended;
    }
    bool accepts() const {
        const std::string path = socket().string();
        if (!std::filesystem::exists(path)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    TempDir runtime_dir_;
    DbusDaemon bus_;
    posix::Child child_;
    std::string failure_;
};

}  // namespace quon_lumora::testing
