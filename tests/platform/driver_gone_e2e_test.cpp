// The headless program's driver goes away (killed, so both ends of the
// program's output lose their reader and its input ends): the program must
// not die of the broken pipe, but leave as at the end of its input, with
// the clean-up that stops its backend and removes the owner file.
#include "backend/process_identity.hpp"
#include "platform/posix/process.hpp"
#include "support/deadlines.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program with pipes for all three streams, starts a backend
// through it, says "ready PID" and then only keeps reading the program's
// error output until it is killed.
constexpr const char* driver_script = R"(
import json, os, subprocess, sys, threading
program = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
threading.Thread(target=lambda: [None for _ in program.stderr], daemon=True).start()
request = {"id": 1, "cmd": "start_managed_server", "window": "main", "args": {"port": int(sys.argv[2])}}
program.stdin.write((json.dumps(request) + "\n").encode())
program.stdin.flush()
for line in program.stdout:
    message = json.loads(line)
    if message.get("event") == "server-port" or message.get("id") == 1 and "err" in message:
        break
print("ready", program.pid, flush=True)
threading.Event().wait()
)";

bool ended(pid_t pid) { return !posix::process_alive(pid) || backend::process_identity::is_zombie(pid); }

TEST(DriverGone, TheProgramCleansUpInsteadOfDyingOfTheBrokenPipe) {
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    TempDir root("ql-driver-gone");
    const fs::path script = root.path() / "driver.py";
    std::ofstream(script) << driver_script;

    posix::SpawnOptions spawn;
    spawn.program = "python3";
    spawn.args = {script.string(), QUON_LUMORA_HEADLESS_BIN,
                  std::to_string(testing::fake_backend::free_loopback_port())};
    auto env = posix::Environment::current();
    env.set("HOME", home.path().string());
    env.set("XDG_RUNTIME_DIR", root.path().string());
    env.set("SHELL", "/bin/false");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "MORVANE_LUMORA_HOME", "LUMORA_HOME"})
        env.remove(name);
    spawn.env = env;
    spawn.stdin_mode = posix::Stdio::Pipe;
    spawn.stdout_mode = posix::Stdio::Pipe;
    spawn.stderr_mode = posix::Stdio::Inherit;
    auto driver = posix::spawn(spawn);
    ASSERT_TRUE(driver) << driver.error();

    // Its one line; the driver keeps its output open.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + WAIT_DEADLINE;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{driver->stdout_pipe.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(driver->stdout_pipe.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    pid_t program = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "ready %d", &program), 1) << said;
    std::vector<pid_t> servers;
    for (const auto& call : fake->records("call"))
        if (call["argv"].size() > 1 && call["argv"][1] == "--api-only") servers.push_back(call["pgid"].get<pid_t>());
    ASSERT_EQ(servers.size(), 1u);
    const pid_t backend_group = servers.front();
    const fs::path owner_file = fake->lumora / "run" / "desktop_backend.json";
    ASSERT_TRUE(fs::exists(owner_file));

    // The driver alone: the program is in its group.
    ASSERT_TRUE(driver->signal(SIGKILL));
    ASSERT_TRUE(driver->wait());

    EXPECT_TRUE(eventually([&] { return ended(program); })) << "the program still runs";
    EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(backend_group); }))
        << "its backend outlived it";
    EXPECT_FALSE(fs::exists(owner_file));
    if (posix::process_group_has_live_members(backend_group)) ::kill(-backend_group, SIGKILL);
}

}  // namespace
}  // namespace quon_lumora::testing
