// How long "desktop_preflight" takes at launch: with nothing installed and
// all 21 candidate ports closed (the first launch), and with a managed
// install whose capability cache is warm (every later launch: one help
// check, no capability probe). Both through the command's own body, on the
// real candidate ports, with a temporary HOME.
#include "backend/backend.hpp"
#include "diagnostics/state.hpp"
#include "main/shared_state.hpp"
#include "ownership/preflight/preflight.hpp"
#include "platform/framework/runtime.hpp"
#include "support/fake_backend.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quon_lumora;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;

void run_preflights(benchmark::State& state, ownership::preflight::DesktopPreflightDisposition expected) {
    // The runtime lives as long as the process, as the program's does: its
    // workers are detached and never told to end.
    static platform::Runtime runtime(4);
    auto backend = backend::new_backend_state();
    ShutdownFlag shutdown;
    auto diagnostics = diagnostics::new_diagnostics_state();
    ownership::preflight::PreflightOptions options;
    options.sweep.runtime = &runtime;
    for (auto _ : state) {
        auto result = ownership::preflight::desktop_preflight(*backend, shutdown, *diagnostics, {}, options);
        if (!result || result->disposition != expected) {
            state.SkipWithError("unexpected preflight answer (is a candidate port in use?)");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void BM_PreflightNothingInstalledPortsClosed(benchmark::State& state) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    run_preflights(state, ownership::preflight::DesktopPreflightDisposition::NotInstalled);
}
BENCHMARK(BM_PreflightNothingInstalledPortsClosed)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_PreflightManagedInstallWarmCache(benchmark::State& state) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    auto installed = testing::fake_backend::install_fake_backend(home.path());
    if (!installed) {
        state.SkipWithError(installed.error().c_str());
        return;
    }
    // The first probe writes the cache; the measured ones read it.
    auto warm = ownership::preflight::managed::probe_managed_install();
    if (warm.kind != ownership::preflight::managed::ManagedProbe::Kind::Ready) {
        state.SkipWithError("the fake install is not ready");
        return;
    }
    run_preflights(state, ownership::preflight::DesktopPreflightDisposition::ManagedReady);
}
BENCHMARK(BM_PreflightManagedInstallWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
