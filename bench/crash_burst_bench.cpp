// The window under a burst of backend output: a backend prints 20,000 lines
// of 200 bytes and exits at once. Measured in the real GTK program with the
// real interface and the fake backend (bench/crash_burst_probe.js beside
// the page): the time from the backend's exit (its own record) to the
// page's "server-crashed" listener, against 1 s, and the longest time a key
// typed into the page during the burst waits for its handler, against
// 100 ms (typed through XTest every 150 ms from the go-ahead to the crash).
// Each row is the median of a few runs. Needs a display (scripts/bench.sh
// runs it under xvfb-run).
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN)
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/x_input.hpp"

#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quon_lumora::testing;
using Clock = std::chrono::system_clock;

constexpr int runs = 3;
constexpr double crash_goal_ms = 1000;
constexpr double input_goal_ms = 100;

const std::string source_dir = QUON_LUMORA_SOURCE_DIR;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Run {
    double crash_ms = 0;
    double worst_input_ms = 0;
    int keys = 0;
    // When the page's own listener had the burst's first and last line,
    // from the backend's exit, and how many lines it had when the crash came.
    double first_line_ms = 0;
    double last_line_ms = 0;
    int lines_at_crash = 0;
    double page_gap_ms = 0;
};

std::optional<Run> one_run(std::string& failure) {
    TempDir home("ql-burst-bench");
    auto fake = fake_backend::install_fake_backend(home.path());
    if (!fake) {
        failure = fake.error();
        return std::nullopt;
    }
    const auto go = home.path() / "burst-go";
    fake->write_scenario({{"serve",
                           {{"bind_port", 0},
                            {"flood", {{"lines", 20000}, {"bytes", 200}, {"after", go.string()}}},
                            {"exit_after_ms", 0},
                            {"exit_code", 3}}}});
    HeadlessOptions options;
    options.home = home.path();
    options.program = QUON_LUMORA_GTK_BIN;
    options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", source_dir + "/bench/crash_burst_probe.js"},
                   {"SHELL", "/bin/bash"}};
    HeadlessApp app(options);
    auto stop = [&] {
        app.signal(SIGTERM);
        (void)app.wait_exit(std::chrono::seconds(30));
    };
    const auto ready = page_report(app, "[webview] QUON_BURST_READY ", std::chrono::seconds(120));
    if (!ready) {
        failure = "the page or its backend did not start";
        stop();
        return std::nullopt;
    }
    const std::pair<int, int> centre{(*ready)["position"]["x"].get<int>() + (*ready)["size"]["width"].get<int>() / 2,
                                     (*ready)["position"]["y"].get<int>() + (*ready)["size"]["height"].get<int>() / 2};
    // The keys reach the page once the pointer is over it.
    for (int tries = 0; tries < 100 && app.stderr_text().find("QUON_BURST_KEYS") == std::string::npos; ++tries) {
        if (!type_on_display({{XK_z}}, centre)) {
            failure = "no XTest on the display";
            stop();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Settled: the interface has drawn and the backend answers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ofstream(go) << "go\n";
    // Keys a to y, one every 150 ms (a quick hand clicking, not a queue of
    // keys the page must answer one after the other), until the crash has
    // been handled.
    std::vector<std::pair<std::string, std::int64_t>> typed;
    for (unsigned long key = XK_a; key < XK_z && app.stderr_text().find("QUON_BURST_DONE") == std::string::npos;
         ++key) {
        const std::int64_t sent = wall_ms();
        (void)type_on_display({{key}});
        typed.emplace_back(std::string(1, static_cast<char>('a' + (key - XK_a))), sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const auto done = page_report(app, "[webview] QUON_BURST_DONE ", std::chrono::seconds(300));
    const auto exited = fake->wait_for_record([](const Json& r) { return r.value("event", "") == "exiting"; },
                                              std::chrono::seconds(10));
    stop();
    if (!done || !exited) {
        failure = done ? "the backend did not record its exit" : "the page never heard the crash";
        return std::nullopt;
    }
    Run run;
    const auto crashed_at = (*done)["crashed_at_ms"].get<std::int64_t>();
    run.crash_ms = static_cast<double>(crashed_at - (*exited)["time_ms"].get<std::int64_t>());
    const auto exit_ms = (*exited)["time_ms"].get<std::int64_t>();
    const auto since_exit = [&](const char* key) {
        return (*done)[key].is_number() ? static_cast<double>((*done)[key].get<std::int64_t>() - exit_ms) : -1.0;
    };
    run.first_line_ms = since_exit("first_line_at_ms");
    run.last_line_ms = since_exit("last_line_at_ms");
    run.lines_at_crash = (*done).value("lines_at_crash", 0);
    run.page_gap_ms = (*done).value("longest_timer_gap_ms", 0.0);
    const auto& answered = (*done)["answered"];
    for (const auto& [key, sent] : typed) {
        // Only the keys typed before the crash was handled count: the burst.
        if (sent > crashed_at) continue;
        ++run.keys;
        // A key never answered waited at least until the page said it was done.
        const double waited = answered.contains(key) ? static_cast<double>(answered[key].get<std::int64_t>() - sent)
                                                     : static_cast<double>(crashed_at + 500 - sent);
        run.worst_input_ms = std::max(run.worst_input_ms, waited);
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_CrashAfterBurst(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display: run scripts/bench.sh (xvfb-run)");
        return;
    }
    for (auto _ : state) {
        std::vector<double> crash;
        std::vector<double> input;
        std::vector<double> first_line;
        std::vector<double> last_line;
        std::vector<double> lines_at_crash;
        std::vector<double> page_gap;
        int keys = 0;
        for (int i = 0; i < runs; ++i) {
            std::string failure;
            auto run = one_run(failure);
            if (!run) {
                state.SkipWithError(failure.c_str());
                return;
            }
            crash.push_back(run->crash_ms);
            input.push_back(run->worst_input_ms);
            first_line.push_back(run->first_line_ms);
            last_line.push_back(run->last_line_ms);
            lines_at_crash.push_back(run->lines_at_crash);
            page_gap.push_back(run->page_gap_ms);
            keys += run->keys;
        }
        state.SetLabel("crash_listener_after_exit_burst_20000x200_over_1s");
        state.counters["crash_ms"] = median(crash);
        state.counters["worst_input_ms"] = median(input);
        state.counters["keys_in_burst"] = keys;
        state.counters["first_line_after_exit_ms"] = median(first_line);
        state.counters["last_line_after_exit_ms"] = median(last_line);
        state.counters["lines_at_crash"] = median(lines_at_crash);
        state.counters["page_timer_gap_ms"] = median(page_gap);
        state.counters["runs"] = runs;
        state.counters["ratio"] = median(crash) / crash_goal_ms;
        state.counters["ratio_input"] = median(input) / input_goal_ms;
        state.counters["goal"] = 1.0;
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_CrashAfterBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
