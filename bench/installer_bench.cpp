// The installer's output path under a flood: 100,000 lines from the fake
// installer through both readers, the marker machine, the run history, the
// phase log and the events (end to end, with a real child process); the
// marker machine alone; and the per-line redaction of a captured line.
#include "diagnostics/state.hpp"
#include "install/install.hpp"
#include "install/install_watchdog.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/fake_platform.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

namespace {

using namespace quon_lumora;
using testing::fake_backend::ScopedEnv;

constexpr int flood_lines = 100000;

void BM_InstallerFloodEndToEnd(benchmark::State& state) {
    testing::TempDir root("ql-install-bench");
    auto resources = testing::make_fake_installer_resources(root.path());
    const auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv resources_env("QUON_LUMORA_RESOURCES", resources.dir.string());
    ScopedEnv scenario("FAKE_INSTALL_SCENARIO", "flood");
    ScopedEnv lines("FAKE_INSTALL_FLOOD_LINES", std::to_string(flood_lines));
    auto fake = testing::make_fake_app();
    auto install_state = fake.app.state<install::InstallProcess>();
    auto diagnostics = fake.app.state<diagnostics::DiagnosticsSnapshot>();
    for (auto _ : state) {
        auto result = install::run_installer(fake.app, *install_state, *diagnostics, install::EventMode::Install,
                                             std::nullopt);
        if (result.kind != install::InstallRunResult::Kind::Success) {
            state.SkipWithError(("installer run failed: " + result.message).c_str());
            break;
        }
        state.PauseTiming();
        {
            std::lock_guard lock(fake.record->mutex);
            fake.record->events.clear();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * flood_lines);
}
BENCHMARK(BM_InstallerFloodEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What each reader does per line besides the events: the progress watch
// and the failure evidence, for a mix of plain lines and markers.
void BM_MarkerMachine(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < flood_lines; ++i) {
        switch (i % 10) {
            case 0: lines.push_back(fmt::format("[TAURI:STEP] Step {}", i)); break;
            case 1: lines.push_back(fmt::format("[TAURI:DL] file{} {} of 900 MB", i % 7, i)); break;
            case 2: lines.push_back(fmt::format("[TAURI:DL_DONE] file{}", i % 7)); break;
            case 3: lines.push_back(fmt::format("[TAURI:PROGRESS] {} percent", i % 100)); break;
            default: lines.push_back(fmt::format("Collecting package number {} from the index at /simple/", i));
        }
    }
    for (auto _ : state) {
        install::install_watchdog::ProgressWatch watch;
        install::InstallFailureContext failure;
        int consumed = 0;
        for (const auto& line : lines) {
            if (install::install_watchdog::note_progress(watch, line)) continue;
            std::lock_guard lock(failure.mutex);
            consumed += failure.observe_stdout(line) ? 1 : 0;
        }
        benchmark::DoNotOptimize(consumed);
    }
    state.SetItemsProcessed(state.iterations() * flood_lines);
}
BENCHMARK(BM_MarkerMachine)->Unit(benchmark::kMillisecond);

// The redaction and cap every captured line pays.
void BM_PerLineRedaction(benchmark::State& state) {
    const std::string line = "Collecting package number 4242 from https://pypi.example/simple/torch/ (cached)";
    for (auto _ : state) benchmark::DoNotOptimize(install::bounded_line(line));
}
BENCHMARK(BM_PerLineRedaction);

void BM_PerLineRedactionWithSecret(benchmark::State& state) {
    const std::string line = "[TAURI:ERROR] Download refused for hf_abcdefghijklmnopqrstuvwx at /home/user/.cache";
    for (auto _ : state) benchmark::DoNotOptimize(install::bounded_line(line));
}
BENCHMARK(BM_PerLineRedactionWithSecret);

}  // namespace
