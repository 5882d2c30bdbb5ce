// The shell's own cost of a backend start: from "start_managed_server" to
// the "server-port" event through the headless program, against the fake
// backend's own time from spawn to its port announcement measured alone.
// The difference is what the launch, the readers and the port validation
// add.
#include "platform/posix/process.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>

namespace {

using namespace quon_lumora;
using Clock = std::chrono::steady_clock;

// Spawn of the fake server and the read of its announcement, nothing else.
void BM_FakeBackendStartAlone(benchmark::State& state) {
    test::fake_backend::ScopedTempDir home;
    auto fake = test::fake_backend::install_fake_backend(home.path());
    if (!fake) {
        state.SkipWithError(fake.error().c_str());
        return;
    }
    for (auto _ : state) {
        posix::SpawnOptions options;
        options.program = fake->bin.string();
        options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p",
                        std::to_string(test::fake_backend::free_loopback_port())};
        options.env = posix::Environment::current();
        options.env->set("HOME", home.path().string());
        options.stderr_mode = posix::Stdio::Null;
        const auto started = Clock::now();
        auto child = posix::spawn(options);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        std::string seen;
        const auto port = test::fake_backend::read_announced_port(child->stdout_pipe.get(), seen);
        const auto elapsed = Clock::now() - started;
        (void)child->signal_group(SIGKILL);
        (void)child->wait();
        if (port == 0) {
            state.SkipWithError("the fake announced no port");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(BM_FakeBackendStartAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The command through the headless program, until the validated port
// reaches the page.
void BM_StartManagedServerToServerPort(benchmark::State& state) {
    test::fake_backend::ScopedTempDir home;
    auto fake = test::fake_backend::install_fake_backend(home.path());
    if (!fake) {
        state.SkipWithError(fake.error().c_str());
        return;
    }
    testing::HeadlessOptions options;
    options.home = home.path();
    options.env["QUON_LUMORA_TEST_TIMINGS"] = R"({"stop_poll_interval_ms":5})";
    testing::HeadlessApp app(options);
    (void)app.call("get_server_logs");  // running
    for (auto _ : state) {
        const auto port = test::fake_backend::free_loopback_port();
        const auto started = Clock::now();
        const int id = app.send("start_managed_server", testing::Json{{"port", port}});
        auto announced = app.wait_event("server-port", std::chrono::seconds(30));
        const auto elapsed = Clock::now() - started;
        auto answer = app.wait_answer(id);
        (void)app.call("stop_server");
        if (!announced || !answer.contains("ok")) {
            state.SkipWithError(answer.dump().c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    app.close_stdin();
    (void)app.wait_exit();
}
BENCHMARK(BM_StartManagedServerToServerPort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
