// Throughput of the redaction pipeline: one mixed log of 10 MiB (the support
// report's log tails) and of 100 MiB (the rate must hold on large inputs),
// and 100,000 short installer lines redacted one by one (the installer's
// failure context).
#include "diagnostics/redaction.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quon_lumora::diagnostics::RedactionPaths;
using quon_lumora::diagnostics::redact_text;

const RedactionPaths paths{"/home/alice/.morvane/lumora", std::filesystem::path("/home/alice")};

std::string mixed_log(std::size_t bytes) {
    const std::vector<std::string> shapes = {
        "2026-09-18 10:{:02}:11 INFO fetching https://user:pa55w0rd@mirror.example.com/simple/pkg-{}/ ok",
        "2026-09-18 10:{:02}:12 DEBUG GET /api/models?page={}&limit=50&sort=recent HTTP/1.1 200",
        "2026-09-18 10:{:02}:13 INFO loaded /home/alice/.morvane/lumora/models/llama-{}/config.json",
        "2026-09-18 10:{:02}:14 WARN token hf_AbCdEfGhIjKlMnOpQrSt{} rejected by the hub",
        "2026-09-18 10:{:02}:15 INFO user bob.smith{}@example.org signed in from C:\\Users\\Bob\\Desktop",
        "2026-09-18 10:{:02}:16 INFO step {} loss=0.4321 lr=0.0002 tokens/s=1830 on /home/carol/data",
        "2026-09-18 10:{:02}:17 \x1b[32mINFO\x1b[0m Authorization: Bearer eyJhbGciOi{}.payload.sig sent",
        "2026-09-18 10:{:02}:18 INFO plain progress line number {} with nothing secret in it at all",
        "2026-09-18 10:{:02}:19 INFO export HF_TOKEN = abcdef{} ; MODEL_DIR=/tmp/models",
    };
    std::string log;
    log.reserve(bytes + 256);
    for (std::size_t i = 0; log.size() < bytes; ++i) {
        log += fmt::format(fmt::runtime(shapes[i % shapes.size()]), i % 60, i);
        log += '\n';
    }
    log.resize(bytes);
    return log;
}

std::vector<std::string> installer_lines(std::size_t count) {
    const std::vector<std::string> shapes = {
        "[TAURI:STEP] Installing Python dependencies ({})",
        "[TAURI:PROGRESS] Downloading torch-2.5.{}-cp312-macosx_arm64.whl 45%",
        "Collecting numpy>=1.26 (from -r /home/alice/.morvane/lumora/requirements.txt (line {}))",
        "  Using cached https://files.example.org/packages/numpy-{}.whl",
        "[TAURI:DIAG] uv_cache=/Users/alice/Library/Caches/uv attempt={}",
        "error: could not write /home/alice/.morvane/lumora/.venv/lib/site-packages/x{}",
    };
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) lines.push_back(fmt::format(fmt::runtime(shapes[i % shapes.size()]), i));
    return lines;
}

void BM_RedactMixedLog(benchmark::State& state) {
    const std::string log = mixed_log(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
    std::uint64_t replacements = 0;
    for (auto _ : state) {
        auto out = redact_text(log, replacements, paths);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(log.size()));
    state.counters["replacements_per_run"] = static_cast<double>(replacements) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RedactMixedLog)->ArgName("MiB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RedactInstallerLines100k(benchmark::State& state) {
    const auto lines = installer_lines(100'000);
    std::int64_t bytes = 0;
    for (const auto& line : lines) bytes += static_cast<std::int64_t>(line.size());
    std::uint64_t replacements = 0;
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto out = redact_text(line, replacements, paths);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.counters["lines_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedactInstallerLines100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
