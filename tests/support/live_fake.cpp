/*
 * Starts the fake backend as a child process, learns its port from its output and hands both over
 * as a RunningFake, whose destructor ends whatever is still running. start_owned_fake wraps this
 * with an owner created before the spawn and activated after it. SuiteFakeTest keeps one
 * installation in static members, so install_suite_fake has to succeed before reset_suite_fake or
 * a test uses fake_.
 */
#include "support/live_fake.hpp"

#include "support/eventually.hpp"

#include "ownership/control_client.hpp"

#include <csignal>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace quon_lumora::testing::live_fake {

RunningFake::~RunningFake() {
    // Nothing is left to signal when no child is held or its exit status has been collected
    // already; a reaped pid may belong to another process by then.
    if (child_.pid() <= 0 || child_.status()) return;
    (void)child_.signal_group(SIGKILL);
    (void)child_.wait();
}

Result<RunningFake> start_fake_server(const fake_backend::FakeBackend& fake,
                                      const std::optional<ownership::desktop_backend_owner::PendingBackendOwner>& owner,
                                      std::chrono::milliseconds limit) {
    posix::SpawnOptions options;
    options.program = fake.bin.string();
    options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p", "0"};
    options.env = posix::Environment::current();
    options.env->set("HOME", fake.home.string());
    // The test's own environment is inherited, so owner variables set there are dropped first;
    // otherwise a server started without an owner would still see them.
    options.env->remove(std::string(ownership::desktop_backend_owner::owner_token_env));
    options.env->remove(std::string(ownership::desktop_backend_owner::owner_kind_env));
    if (owner) ownership::desktop_backend_owner::apply_owner_env(options, *owner);
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    if (!child) return fail(child.error());
    // Held from here on by a guard with port 0, so each early return below kills and reaps the
    // server.
    RunningFake running(std::move(*child), 0);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    const int fd = running.child().stdout_pipe.get();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the fake backend announced no port in time");
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupting signal leads back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return fail("the fake backend ended before announcing a port");
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t eol;
        // One read can bring part of a line or several lines; complete ones are cut off here and a
        // partial tail stays in pending for the next read.
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.rfind("TAURI_PORT=", 0) == 0) {
                // The prefix is 11 characters long, so TAURI_PORT=43121 leaves 43121.
                auto port = static_cast<std::uint16_t>(std::stoi(line.substr(11)));
                // The server keeps writing nothing we need; close our end so
                // a full pipe can never block it.
                running.child().stdout_pipe.reset();
                return RunningFake(running.release(), port);
            }
        }
    }
}

bool wait_port_closed(std::uint16_t port, std::chrono::milliseconds limit) {
    return testing::eventually(
        [&] { return !ownership::desktop_backend_owner::loopback_port_open(port, std::chrono::milliseconds(150)); },
        limit);
}

std::uint32_t dead_pid() {
    posix::SpawnOptions options;
    options.program = "/bin/true";
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    if (!child) return 0;
    auto pid = static_cast<std::uint32_t>(child->pid());
    (void)child->wait();
    return pid;
}

Result<std::unique_ptr<InstalledFake>> install_for_suite(const std::string& prefix) {
    auto dir = std::make_unique<TempDir>(prefix);
    auto fake = fake_backend::install_fake_backend(dir->path());
    if (!fake) return fail(fake.error());
    return std::unique_ptr<InstalledFake>(new InstalledFake{std::move(dir), std::move(*fake)});
}

void SuiteFakeTest::install_suite_fake(const std::string& prefix) {
    auto installed = install_for_suite(prefix);
    // A failed assertion returns from this function only and leaves installed_ and fake_
    // unchanged.
    ASSERT_TRUE(installed.has_value()) << installed.error();
    installed_ = std::move(*installed);
    fake_ = &installed_->fake;
}

void SuiteFakeTest::TearDownTestSuite() {
    // fake_ points into the object installed_ owns, so it is cleared before that object goes.
    fake_ = nullptr;
    installed_.reset();
}

void SuiteFakeTest::reset_suite_fake() {
    fake_->write_scenario(fake_backend::Json::object());
    fake_->write_desktop_secret("the-secret");
}

Result<OwnedFake> start_owned_fake(const fake_backend::FakeBackend& fake, std::uint64_t generation) {
    auto pending = ownership::desktop_backend_owner::new_pending_owner(fake.home);
    if (!pending) return fail(pending.error());
    auto server = start_fake_server(fake, *pending);
    if (!server) return fail(server.error());
    // Activation needs the server's pid and so comes last; if it fails, the destructor of server
    // ends the process group.
    auto state = ownership::desktop_backend_owner::activate_owner(*pending, 0, generation,
                                                                  static_cast<std::uint32_t>(server->pid()), fake.home);
    if (!state) return fail(state.error());
    return OwnedFake{std::move(*server), std::move(*state)};
}

}  // namespace quon_lumora::testing::live_fake
