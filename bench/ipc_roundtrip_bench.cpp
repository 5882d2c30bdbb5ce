// IPC round trip through the real webview, measured inside the page: the
// median of 1,000 calls through the bridge against a bare fetch of the IPC
// scheme that answers a constant. Needs a display; without one it runs the
// window under xvfb-run.
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN)
#include "support/headless_session.hpp"

#include <signal.h>

#include <cstdlib>

namespace {

using namespace quon_lumora;

void BM_IpcRoundTripInPage(benchmark::State& state) {
    for (auto _ : state) {
        test::ScratchDir home;
        posix::SpawnOptions options;
        const bool have_display = std::getenv("DISPLAY") != nullptr;
        options.program = have_display ? QUON_LUMORA_GTK_BIN : "xvfb-run";
        if (!have_display) options.args = {"-a", QUON_LUMORA_GTK_BIN};
        posix::Environment env = test::private_environment(home.path());
        env.set("QUON_LUMORA_AUTOMATION_SCRIPT", std::string(QUON_LUMORA_SOURCE_DIR) + "/bench/ipc_roundtrip_probe.js");
        options.env = env;
        auto child = posix::spawn(options);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        test::LineCollector err(child->stderr_pipe.get());
        test::LineCollector out(child->stdout_pipe.get());
        const std::string marker = "[webview] QUON_BENCH ";
        auto line = err.take([&](const std::string& text) { return text.find(marker) != std::string::npos; },
                             std::chrono::seconds(120));
        (void)child->signal_group(SIGTERM);
        (void)child->wait();
        if (!line) {
            state.SkipWithError("the page reported no measurement");
            return;
        }
        auto report = test::Json::parse(line->substr(line->find(marker) + marker.size()));
        if (report.contains("failure")) {
            state.SkipWithError(report["failure"].get<std::string>().c_str());
            return;
        }
        state.counters["bridge_median_us"] = report["bridge_ms"].get<double>() * 1000;
        state.counters["bare_fetch_median_us"] = report["bare_ms"].get<double>() * 1000;
        state.counters["own_command_median_us"] = report["own_command_ms"].get<double>() * 1000;
        state.counters["calls"] = report["calls"].get<double>();
        state.SetIterationTime(report["bridge_ms"].get<double>() / 1000);
    }
}

BENCHMARK(BM_IpcRoundTripInPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
