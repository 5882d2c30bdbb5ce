// IPC round trip through the real webview, measured inside the page: the
// median of 1,000 calls through the bridge against a bare fetch of the IPC
// scheme that answers a constant. Needs a display; without one it runs the
// window under xvfb-run.
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN)
#include "support/headless_driver.hpp"

#include <signal.h>

#include <cstdlib>

namespace {

using namespace quon_lumora::testing;

void BM_IpcRoundTripInPage(benchmark::State& state) {
    for (auto _ : state) {
        const bool have_display = std::getenv("DISPLAY") != nullptr;
        HeadlessOptions options;
        options.env = {
            {"QUON_LUMORA_AUTOMATION_SCRIPT", std::string(QUON_LUMORA_SOURCE_DIR) + "/bench/ipc_roundtrip_probe.js"}};
        options.program = have_display ? QUON_LUMORA_GTK_BIN : "/usr/bin/xvfb-run";
        if (!have_display) options.args = {"-a", QUON_LUMORA_GTK_BIN};
        HeadlessApp app(options);
        const std::string marker = "[webview] QUON_BENCH ";
        const bool reported = app.wait_stderr(marker, std::chrono::seconds(120));
        const std::string log = app.stderr_text();
        app.signal(SIGTERM);
        (void)app.wait_exit(std::chrono::seconds(10));
        if (!reported) {
            state.SkipWithError("the page reported no measurement");
            return;
        }
        const auto at = log.find(marker) + marker.size();
        auto report = Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
        if (!report.is_object() || report.contains("failure")) {
            state.SkipWithError(report.is_object() ? report["failure"].get<std::string>().c_str()
                                                   : "unreadable report");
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
