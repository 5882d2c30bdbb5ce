// Name lookup of the command table and decoding + answering one small
// command; the counter "allocs" shows that matching allocates nothing.
#include "main/ipc_dispatch.hpp"

#include <benchmark/benchmark.h>

#include "support/alloc_counter.hpp"

namespace quon_lumora::main::ipc {
namespace {

void BM_LookupAll65(benchmark::State& state) {
    const auto& table = command_table();
    const long before = testing::allocation_count();
    for (auto _ : state) {
        for (const auto& entry : table) benchmark::DoNotOptimize(find_command(entry.name));
    }
    state.counters["allocs"] = static_cast<double>(testing::allocation_count() - before);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(table.size()));
}
BENCHMARK(BM_LookupAll65);

void BM_LookupMisses(benchmark::State& state) {
    // Same lengths as real names (compared) and lengths no name has (not compared).
    const std::string_view misses[] = {"stop_serverx",
                                       "Stop_server",
                                       "start_managed_servex",
                                       "desktop_preflighT",
                                       "x1234567890123",
                                       "plugin:window|show",
                                       "has_initialized_app_window_layouT",
                                       "y"};
    const long before = testing::allocation_count();
    for (auto _ : state) {
        for (auto name : misses) benchmark::DoNotOptimize(find_command(name));
    }
    state.counters["allocs"] = static_cast<double>(testing::allocation_count() - before);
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
