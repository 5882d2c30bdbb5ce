// The shell's own cost of a backend start: from "start_managed_server" to
// the "server-port" event through the headless program, against the fake
// backend's own time from spawn to its port announcement measured alone.
// The difference is what the launch, the readers and the port validation
// add.
#include "platform/posix/process.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>

namespace {

using namespace quon_lumora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Spawn of the fake server and the read of its announcement, nothing else.
Result<double> fake_backend_start_alone(const test::fake_backend::FakeBackend& fake,
                                        const std::filesystem::path& home) {
    posix::SpawnOptions options;
    options.program = fake.bin.string();
    options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p",
                    std::to_string(test::fake_backend::free_loopback_port())};
    options.env = posix::Environment::current();
    options.env->set("HOME", home.string());
    options.stderr_mode = posix::Stdio::Null;
    const auto started = Clock::now();
    auto child = posix::spawn(options);
    if (!child) return fail(child.error());
    std::string seen;
    const auto port = test::fake_backend::read_announced_port(child->stdout_pipe.get(), seen);
    const auto elapsed = Clock::now() - started;
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    if (port == 0) return fail("the fake announced no port");
    return ms(elapsed);
}

// The command through the headless program, until the validated port
// reaches the page.
Result<double> start_through_shell(testing::HeadlessApp& app) {
    const auto port = test::fake_backend::free_loopback_port();
    const auto started = Clock::now();
    const int id = app.send("start_managed_server", testing::Json{{"port", port}});
    auto announced = app.wait_event("server-port", std::chrono::seconds(30));
    const auto elapsed = Clock::now() - started;
    auto answer = app.wait_answer(id);
    (void)app.call("stop_server");
    if (!announced || !answer.contains("ok")) return fail(answer.dump());
    return ms(elapsed);
}

// Both in alternating pairs, in one run: the row is the shell's median
// against the backend's own, and its goal is at most 3 ms more.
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
    std::vector<double> alone;
    std::vector<double> shell;
    for (auto _ : state) {
        for (int pair = 0; pair < 21; ++pair) {
            auto own = fake_backend_start_alone(*fake, home.path());
            auto through = start_through_shell(app);
            if (!own || !through) {
                state.SkipWithError((own ? through.error() : own.error()).c_str());
                return;
            }
            // The first pair warms the interpreter's files.
            if (pair == 0) continue;
            alone.push_back(*own);
            shell.push_back(*through);
        }
        const double own = median(alone);
        const double through = median(shell);
        state.counters["backend_alone_ms"] = own;
        state.counters["shell_ms"] = through;
        state.counters["overhead_ms"] = through - own;
        state.counters["ratio"] = through / own;
        state.counters["goal"] = (own + 3) / own;
        state.SetLabel("start_managed_server_to_server_port");
        state.SetIterationTime(through / 1000);
    }
    app.close_stdin();
    (void)app.wait_exit();
}
BENCHMARK(BM_StartManagedServerToServerPort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
