// The UI process's memory under floods of events, against its idle size:
// 20,000 backend lines of 16 kB while the page is busy (they wait in the
// shell, whose waiting events are capped at 64 MiB), and 300 events of
// 1 MB the page sends through the shell to itself. The window program
// runs the real interface with a fake backend; a page script (bench/*_flood_probe.js)
// drives the flood. Each row reports the idle size, the peak resident size
// during the flood (the kernel's high-water mark, reset at idle) and their
// difference against the goal: the cap plus 32 MiB for the rest of the
// delivery. Needs a display (scripts/bench.sh runs it under xvfb-run).
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN)
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace quon_lumora::testing;

constexpr double waiting_events_cap_mib = 64;
constexpr double delivery_allowance_mib = 32;

const std::string source_dir = QUON_LUMORA_SOURCE_DIR;

struct Resident {
    double now_mib = 0;
    double peak_mib = 0;
};

Resident resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Resident out;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) out.now_mib = std::stod(line.substr(6)) / 1024;
        if (line.starts_with("VmHWM:")) out.peak_mib = std::stod(line.substr(6)) / 1024;
    }
    return out;
}

// The high-water mark starts again from the resident size.
bool reset_peak(pid_t pid) {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
    return static_cast<bool>(reset.flush());
}

enum class Flood { BackendLines, PageEvents };

void flood_row(benchmark::State& state, Flood flood, const char* label) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display: run scripts/bench.sh (xvfb-run)");
        return;
    }
    for (auto _ : state) {
        TempDir home;
        auto fake = fake_backend::install_fake_backend(home.path());
        if (!fake) {
            state.SkipWithError(fake.error().c_str());
            return;
        }
        const auto go = home.path() / "flood-go";
        Json serve = {{"bind_port", 0}};
        if (flood == Flood::BackendLines) serve["flood"] = {{"lines", 20000}, {"bytes", 16384}, {"after", go.string()}};
        fake->write_scenario({{"serve", serve}});

        HeadlessOptions options;
        options.home = home.path();
        options.program = QUON_LUMORA_GTK_BIN;
        const char* probe = flood == Flood::BackendLines ? "backend_flood_probe.js" : "page_event_flood_probe.js";
        options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", source_dir + "/bench/" + probe}, {"SHELL", "/bin/bash"}};
        HeadlessApp app(options);
        if (!page_report(app, "[webview] QUON_FLOOD_READY ", std::chrono::seconds(120)) ||
            !app.wait_stderr("start_managed_server spawned generation=", std::chrono::seconds(120))) {
            state.SkipWithError("the page or its backend did not start");
            return;
        }
        // Settled: the interface has drawn and the backend answers.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const pid_t pid = app.pid();
        const double idle = resident(pid).now_mib;
        if (!reset_peak(pid)) {
            state.SkipWithError("could not reset the high-water mark (clear_refs)");
            return;
        }
        if (flood == Flood::BackendLines) std::ofstream(go) << "go\n";
        std::fprintf(stderr, "%s: idle %.1f MiB\n", label, idle);
        // The interface's own log view may keep the page busy long after the
        // shell has handed every event over: the peak is taken then.
        const auto done = page_report(app, "[webview] QUON_FLOOD_DONE ", std::chrono::minutes(3));
        const Resident after = resident(pid);
        app.signal(SIGTERM);
        (void)app.wait_exit(std::chrono::seconds(30));
        const double growth = after.peak_mib - idle;
        const double goal = waiting_events_cap_mib + delivery_allowance_mib;
        state.SetLabel(label);
        state.counters["idle_mib"] = idle;
        state.counters["peak_mib"] = after.peak_mib;
        state.counters["after_mib"] = after.now_mib;
        state.counters["growth_mib"] = growth;
        state.counters["page_done"] = done ? 1 : 0;
        if (done) state.counters["received"] = done->value("received", 0);
        state.counters["ratio"] = growth / goal;
        state.counters["goal"] = 1.0;
        state.SetIterationTime(1);
    }
}

void BM_UiPeakUnderBackendLineFlood(benchmark::State& state) {
    flood_row(state, Flood::BackendLines, "ui_peak_over_idle_backend_lines_20000x16k_over_cap_plus_32mib");
}
void BM_UiPeakUnderPageEventFlood(benchmark::State& state) {
    flood_row(state, Flood::PageEvents, "ui_peak_over_idle_page_events_300x1m_over_cap_plus_32mib");
}
BENCHMARK(BM_UiPeakUnderBackendLineFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiPeakUnderPageEventFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
