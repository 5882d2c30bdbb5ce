// Name lookup of the command table and decoding + answering one small
// command; the counter "allocs" shows that matching allocates nothing.
#include "main/ipc_dispatch.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quon_lumora::main::ipc {
namespace {

void BM_LookupAll65(benchmark::State& state) {
    const auto& table = command_table();
    const long before = allocations.load();
    for (auto _ : state) {
        for (const auto& entry : table) benchmark::DoNotOptimize(find_command(entry.name));
    }
    state.counters["allocs"] = static_cast<double>(allocations.load() - before);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(table.size()));
}
BENCHMARK(BM_LookupAll65);

void BM_LookupMisses(benchmark::State& state) {
    // Same lengths as real names (compared) and lengths no name has (not compared).
    const std::string_view misses[] = {"stop_serverx", "Stop_server", "start_managed_servex",
                                       "desktop_preflighT", "x1234567890123", "plugin:window|show",
                                       "has_initialized_app_window_layouT", "y"};
    const long before = allocations.load();
    for (auto _ : state) {
        for (auto name : misses) benchmark::DoNotOptimize(find_command(name));
    }
    state.counters["allocs"] = static_cast<double>(allocations.load() - before);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(std::size(misses)));
}
BENCHMARK(BM_LookupMisses);

void BM_DecodeAndAnswerSmallCommand(benchmark::State& state) {
    // "set_close_to_tray" decodes one bool and answers its text.
    platform::IpcRequest request;
    request.command = "set_close_to_tray";
    request.payload = platform::Json{{"enabled", true}};
    const CommandEntry* entry = find_command(request.command);
    for (auto _ : state) {
        CommandCall call(platform::AppHandle{}, request);
        benchmark::DoNotOptimize(entry->handler(call));
    }
}
BENCHMARK(BM_DecodeAndAnswerSmallCommand);

}  // namespace
}  // namespace quon_lumora::main::ipc
