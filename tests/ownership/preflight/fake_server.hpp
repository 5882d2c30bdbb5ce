// A fake backend server started by hand, as a user would from a terminal:
// the installed fake tool's serve call on a chosen port, with or without
// owner variables. Stopped (its whole group) when the object goes away.
#pragma once

#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quon_lumora::testing {

class FakeServer {
public:
    // Port 0 lets the system choose; `port()` tells the bound one.
    FakeServer(const fake_backend::FakeBackend& fake, std::uint16_t port,
               const std::map<std::string, std::string>& env = {}) {
        posix::SpawnOptions options;
        options.program = fake.bin.string();
        options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(port)};
        options.env = posix::Environment::current();
        options.env->set("HOME", fake.home.string());
        for (const char* name : {"MORVANE_LUMORA_DESKTOP_OWNER_TOKEN", "MORVANE_LUMORA_DESKTOP_OWNER_KIND",
                                 "MORVANE_LUMORA_DESKTOP_OWNER_PID"})
            options.env->remove(name);
        for (const auto& [name, value] : env) options.env->set(name, value);
        options.stderr_mode = posix::Stdio::Null;
        auto child = posix::spawn(options);
        if (!child) {
            ADD_FAILURE() << "could not start the fake server: " << child.error();
            return;
        }
        child_ = std::move(*child);
        std::string seen;
        port_ = fake_backend::read_announced_port(child_->stdout_pipe.get(), seen);
        if (port_ == 0) ADD_FAILURE() << "the fake server announced no port: " << seen;
    }

    // The owner variables of a launch with this token.
    static std::map<std::string, std::string> owner_env(const std::string& token) {
        return {{"MORVANE_LUMORA_DESKTOP_OWNER_TOKEN", token},
                {"MORVANE_LUMORA_DESKTOP_OWNER_KIND", "tauri"},
                {"MORVANE_LUMORA_DESKTOP_OWNER_PID", "1"}};
    }

    ~FakeServer() { stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void stop() {
        if (!child_ || child_->status()) return;
        (void)child_->signal_group(SIGKILL);
        (void)child_->wait();
    }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    std::optional<posix::Child> child_;
    std::uint16_t port_ = 0;
};

// A pid that no process holds: a child that has ended and been reaped.
inline std::uint32_t dead_pid() {
    posix::SpawnOptions options;
    options.program = "/bin/true";
    auto child = posix::spawn(options);
    if (!child) return 999999;
    (void)child->wait();
    return static_cast<std::uint32_t>(child->pid());
}

// Writes an owner file naming the server as the backend of an earlier run
// whose app has exited.
inline ownership::desktop_backend_owner::BackendOwnerState write_earlier_owner_file(const std::filesystem::path& home,
                                                                                    const std::string& token,
                                                                                    const std::string& root_id,
                                                                                    std::uint32_t backend_pid,
                                                                                    std::uint16_t port) {
    ownership::desktop_backend_owner::DesktopBackendMetadata m;
    m.kind = "tauri";
    m.token = token;
    m.token_sha256 = ownership::desktop_backend_owner::sha256_hex(token);
    m.app_pid = dead_pid();
    m.backend_pid = backend_pid;
    m.generation = 7;
    m.requested_port = port;
    m.port = port;
    m.lumora_root_id = root_id;
    m.started_at_ms = 1;
    m.updated_at_ms = 2;
    ownership::desktop_backend_owner::BackendOwnerState state{*ownership::desktop_backend_owner::metadata_path(home),
                                                              m};
    auto written = state.write();
    EXPECT_TRUE(written) << written.error();
    return state;
}

}  // namespace quon_lumora::testing
