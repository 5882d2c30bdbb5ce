// The shell's own cost of a backend start: from "start_managed_server" to
// the "server-port" event through the headless program, against what the
// start needs of the fake backend alone: its spawn, its port announcement,
// and the two requests that validate the port (its liveness and the
// desktop-login route). The difference is what the shell's launch, its
// readers and its bookkeeping add.
#include "ownership/control_client.hpp"
#include "ownership/probe.hpp"
#include "paired_runs.hpp"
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

// Spawn of the fake server, the read of its announcement and the requests
// that validate an announced port, made as the shell makes them.
Result<double> fake_backend_start_alone(const testing::fake_backend::FakeBackend& fake,
                                        const std::filesystem::path& home) {
    posix::SpawnOptions options;
    options.program = fake.bin.string();
    options.args = {"lumora",    "--api-only", "-H",
                    "127.0.0.1", "-p",         std::to_string(testing::fake_backend::free_loopback_port())};
    options.env = posix::Environment::current();
    options.env->set("HOME", home.string());
    options.stderr_mode = posix::Stdio::Null;
    const auto started = Clock::now();
    auto child = posix::spawn(options);
    if (!child) return fail(child.error());
    std::string seen;
    const auto port = testing::fake_backend::read_announced_port(child->stdout_pipe.get(), seen);
    bool validated = false;
    if (port != 0) {
        using ownership::desktop_backend_owner::http_request_blocking;
        auto liveness = http_request_blocking(port, "GET", "/api/liveness", std::nullopt, "");
        auto login = http_request_blocking(port, "POST", "/api/auth/desktop-login", "Content-Type: application/json",
                                           ownership::desktop_backend_owner::desktop_login_payload("placeholder"));
        validated = liveness && liveness->status == 200 && login && login->status == 401;
    }
    const auto elapsed = Clock::now() - started;
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    if (port == 0) return fail("the fake announced no port");
    if (!validated) return fail("the fake's port did not validate");
    return ms(elapsed);
}

// The command through the headless program, until the validated port
// reaches the page.
Result<double> start_through_shell(testing::HeadlessApp& app) {
    const auto port = testing::fake_backend::free_loopback_port();
    const auto started = Clock::now();
    const int id = app.send("start_managed_server", testing::Json{{"port", port}});
    auto announced = app.wait_event("server-port", std::chrono::seconds(30));
    const auto elapsed = Clock::now() - started;
    auto answer = app.wait_answer(id);
    (void)app.call("stop_server");
    if (!announced || !answer.contains("ok")) return fail(answer.dump());
    return ms(elapsed);
}

// Both in pairs, in one run: the row is the median of the per-pair ratios,
// and its goal is at most 3 ms more than the backend's own start.
void BM_StartManagedServerToServerPort(benchmark::State& state) {
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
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
        // The first of each warms the interpreter's files. The goal is a few
        // milliseconds in about a hundred: the median is wanted to ±1 %.
        if (!fake_backend_start_alone(*fake, home.path()) || !start_through_shell(app)) {
            state.SkipWithError("the first start failed");
            return;
        }
        const auto runs = bench::run_pairs(
            bench::PairBudget{
                .min_pairs = 20, .max_pairs = 400, .tolerance = 0.01, .time_limit = std::chrono::seconds(150)},
            [&](bool shell_first, std::string& failure) -> std::optional<std::map<std::string, bench::PairFigures>> {
                auto both = bench::run_both(shell_first, [&](bool shell) -> std::optional<double> {
                    auto figure = shell ? start_through_shell(app) : fake_backend_start_alone(*fake, home.path());
                    if (!figure) failure = figure.error();
                    return figure ? std::optional<double>(*figure) : std::nullopt;
                });
                if (!both) return std::nullopt;
                return std::map<std::string, bench::PairFigures>{{"start", {both->first, both->second}}};
            });
        if (!runs.failure.empty()) {
            state.SkipWithError(runs.failure.c_str());
            return;
        }
        const double own = bench::spread_of(runs.of("start", false)).median;
        bench::report_ratio_row(state, runs, "start", (own + 3) / own, "ms");
        const auto overhead = bench::spread_of(runs.differences("start"));
        state.counters["overhead_ms"] = overhead.median;
        state.counters["overhead_p25_ms"] = overhead.p25;
        state.counters["overhead_p75_ms"] = overhead.p75;
        state.SetLabel("start_managed_server_to_server_port");
        state.SetIterationTime(state.counters["shell_ms"] / 1000);
    }
    app.close_stdin();
    (void)app.wait_exit();
}
BENCHMARK(BM_StartManagedServerToServerPort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
