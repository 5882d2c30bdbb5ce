// Throughput and memory of the redaction pipeline: secret-free logs of 10
// and 100 MiB and mixed logs full of secrets, paths and colour codes; the
// rate per MiB of the two secret-free sizes compared in one run (the goal
// rows: within 20 % of each other and at least 300 MB/s); the peak memory
// of redacting 100 MiB, the input counted (goal: twice the input); and
// 100,000 short installer lines redacted one by one (the installer's
// failure context).
#include "diagnostics/redaction.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using quon_lumora::diagnostics::RedactionPaths;
using quon_lumora::diagnostics::redact_text;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = std::size_t{1} << 20;

const RedactionPaths paths{"/home/alice/.morvane/lumora", std::filesystem::path("/home/alice")};

std::string log_of(const std::vector<std::string>& shapes, std::size_t bytes) {
    std::string log;
    log.reserve(bytes + 256);
    for (std::size_t i = 0; log.size() < bytes; ++i) {
        log += fmt::format(fmt::runtime(shapes[i % shapes.size()]), i % 60, i);
        log += '\n';
    }
    log.resize(bytes);
    return log;
}

std::string mixed_log(std::size_t bytes) {
    return log_of(
        {
            "2026-09-18 10:{:02}:11 INFO fetching https://user:pa55w0rd@mirror.example.com/simple/pkg-{}/ ok",
            "2026-09-18 10:{:02}:12 DEBUG GET /api/models?page={}&limit=50&sort=recent HTTP/1.1 200",
            "2026-09-18 10:{:02}:13 INFO loaded /home/alice/.morvane/lumora/models/llama-{}/config.json",
            "2026-09-18 10:{:02}:14 WARN token hf_AbCdEfGhIjKlMnOpQrSt{} rejected by the hub",
            "2026-09-18 10:{:02}:15 INFO user bob.smith{}@example.org signed in from C:\\Users\\Bob\\Desktop",
            "2026-09-18 10:{:02}:16 INFO step {} loss=0.4321 lr=0.0002 tokens/s=1830 on /home/carol/data",
            "2026-09-18 10:{:02}:17 \x1b[32mINFO\x1b[0m Authorization: Bearer eyJhbGciOi{}.payload.sig sent",
            "2026-09-18 10:{:02}:18 INFO plain progress line number {} with nothing secret in it at all",
            "2026-09-18 10:{:02}:19 INFO export HF_TOKEN = abcdef{} ; MODEL_DIR=/tmp/models",
        },
        bytes);
}

// A backend's log with nothing to redact, but with the characters the
// patterns look for: colons, slashes, "=", "-", "_", "@"-free addresses.
std::string secret_free_log(std::size_t bytes) {
    return log_of(
        {
            "2026-09-18 10:{:02}:11 INFO uvicorn.access 127.0.0.1:5{} - \"GET /api/health HTTP/1.1\" 200",
            "2026-09-18 10:{:02}:12 INFO step {} loss=0.4321 lr=0.0002 tokens/s=1830 epoch=3",
            "2026-09-18 10:{:02}:13 DEBUG loaded /opt/models/llama-{}/config.json (4.2 MB) in 31 ms",
            "2026-09-18 10:{:02}:14 WARN retrying download of shard {} of 12 after a time-out",
            "2026-09-18 10:{:02}:15 INFO plain progress line number {} with nothing secret in it at all",
            "2026-09-18 10:{:02}:16 INFO model_loader: using device cuda:0 for layer {} (dtype=bf16)",
        },
        bytes);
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

void redact_rows(benchmark::State& state, const std::string& log) {
    std::uint64_t replacements = 0;
    for (auto _ : state) {
        auto out = redact_text(log, replacements, paths);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(log.size()));
    state.counters["mb_per_s"] = benchmark::Counter(
        static_cast<double>(log.size()) / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["replacements_per_run"] = static_cast<double>(replacements) /
                                             static_cast<double>(state.iterations());
}

void BM_RedactSecretFreeLog(benchmark::State& state) {
    redact_rows(state, secret_free_log(static_cast<std::size_t>(state.range(0)) * mib));
}
BENCHMARK(BM_RedactSecretFreeLog)->ArgName("MiB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RedactMixedLog(benchmark::State& state) {
    redact_rows(state, mixed_log(static_cast<std::size_t>(state.range(0)) * mib));
}
BENCHMARK(BM_RedactMixedLog)->ArgName("MiB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_to_redact(const std::string& log) {
    std::uint64_t replacements = 0;
    const auto started = Clock::now();
    auto out = redact_text(log, replacements, paths);
    benchmark::DoNotOptimize(out);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `measure` in a child process of its own (so that its allocator
// settings and its memory touch no other row) and answers the figures it
// wrote, none when it failed.
template <std::size_t N, class Measure>
std::optional<std::array<double, N>> in_child(Measure measure) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const std::array<double, N> figures = measure();
        (void)!::write(pipe_ends[1], figures.data(), sizeof figures);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::array<double, N> figures{};
    const bool read_all = child > 0 && ::read(pipe_ends[0], figures.data(), sizeof figures) == sizeof figures;
    ::close(pipe_ends[0]);
    if (child > 0) (void)::waitpid(child, nullptr, 0);
    if (!read_all) return std::nullopt;
    return figures;
}

// A 10 MiB and a 100 MiB secret-free log redacted in alternation (a slow
// spell of the machine slows both of a round): the median time per MiB of
// the large one over that of the small one, and both rates in MB/s.
//
// The result is a new string of the input's size. By default glibc serves
// the 10 MiB one from memory the last call gave back, and the 100 MiB one
// (past its largest mmap threshold, 32 MiB) from pages the kernel must
// fault in anew every call; on a virtual machine that is most of the time.
// So both sizes get the same kind of memory: `warm` memory the process
// already has, the pipeline's own cost; or fresh pages for both.
std::array<double, 3> per_mib_ratio(bool warm) {
    if (warm) {
        ::mallopt(M_MMAP_THRESHOLD, 512 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    } else {
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }
    const std::string small = secret_free_log(10 * mib);
    const std::string large = secret_free_log(100 * mib);
    (void)seconds_to_redact(small);
    (void)seconds_to_redact(large);
    std::vector<double> ratios;
    std::vector<double> small_rates;
    std::vector<double> large_rates;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 15 && (round < 5 || Clock::now() < deadline); ++round) {
        const bool small_first = round % 2 == 0;
        const double first = seconds_to_redact(small_first ? small : large);
        const double second = seconds_to_redact(small_first ? large : small);
        const double small_seconds = small_first ? first : second;
        const double large_seconds = small_first ? second : first;
        ratios.push_back((large_seconds / 100) / (small_seconds / 10));
        small_rates.push_back(static_cast<double>(small.size()) / 1e6 / small_seconds);
        large_rates.push_back(static_cast<double>(large.size()) / 1e6 / large_seconds);
    }
    return {median(ratios), median(small_rates), median(large_rates)};
}

const std::optional<std::array<double, 3>>& warm_runs() {
    static const auto runs = in_child<3>([] { return per_mib_ratio(true); });
    return runs;
}

void BM_RedactSecretFreePerMib(benchmark::State& state) {
    for (auto _ : state) {
        const auto& runs = warm_runs();
        if (!runs) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        state.SetLabel("redaction_secret_free_per_mib_100_vs_10");
        state.counters["ratio"] = (*runs)[0];
        state.counters["goal"] = 1.2;
        state.counters["mb_per_s_10mib"] = (*runs)[1];
        state.counters["mb_per_s_100mib"] = (*runs)[2];
        state.SetIterationTime((*runs)[0]);
    }
}
BENCHMARK(BM_RedactSecretFreePerMib)->Iterations(1)->UseManualTime();

// The rate goal holds for both sizes: the row is the slower one.
void BM_RedactSecretFreeRate(benchmark::State& state) {
    for (auto _ : state) {
        const auto& runs = warm_runs();
        if (!runs) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        state.SetLabel("redaction_secret_free_mb_per_s");
        state.counters["ratio"] = std::min((*runs)[1], (*runs)[2]);
        state.counters["goal"] = 300;
        state.counters["at_least"] = 1;
        state.SetIterationTime(1 / state.counters["ratio"]);
    }
}
BENCHMARK(BM_RedactSecretFreeRate)->Iterations(1)->UseManualTime();

// The same with fresh pages for every result: what a first call of each
// size costs, the kernel's page faults included (not a goal row).
void BM_RedactSecretFreePerMibFreshPages(benchmark::State& state) {
    for (auto _ : state) {
        const auto runs = in_child<3>([] { return per_mib_ratio(false); });
        if (!runs) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        state.SetLabel("redaction_secret_free_per_mib_100_vs_10_fresh_pages");
        state.counters["per_mib_ratio"] = (*runs)[0];
        state.counters["mb_per_s_10mib"] = (*runs)[1];
        state.counters["mb_per_s_100mib"] = (*runs)[2];
        state.SetIterationTime((*runs)[0]);
    }
}
BENCHMARK(BM_RedactSecretFreePerMibFreshPages)->Iterations(1)->UseManualTime();

// The process's resident size now and its peak since the last reset, KiB.
std::pair<long, long> resident_and_peak_kib() {
    std::ifstream status("/proc/self/status");
    long resident = 0;
    long peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) resident = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {resident, peak};
}

// The peak resident memory of one redaction of a 100 MiB log, counted from
// before the input was made, over the input's size.
std::array<double, 1> peak_over_input(std::string (*make)(std::size_t)) {
    const long before = resident_and_peak_kib().first;
    const std::string log = make(100 * mib);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from the resident size
    }
    std::uint64_t replacements = 0;
    auto out = redact_text(log, replacements, paths);
    benchmark::DoNotOptimize(out);
    return {static_cast<double>(resident_and_peak_kib().second - before) * 1024 / static_cast<double>(log.size())};
}

// `goal`: the most the peak may be, in inputs; none for a row that only
// shows its figure.
void peak_row(benchmark::State& state, const char* label, std::string (*make)(std::size_t),
              std::optional<double> goal) {
    for (auto _ : state) {
        const auto ratio = in_child<1>([make] { return peak_over_input(make); });
        if (!ratio || (*ratio)[0] <= 0) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        state.SetLabel(label);
        if (goal) {
            state.counters["ratio"] = (*ratio)[0];
            state.counters["goal"] = *goal;
        }
        state.counters["peak_mib"] = (*ratio)[0] * 100;
        state.SetIterationTime((*ratio)[0]);
    }
}

void BM_RedactMixedLogPeakMemory(benchmark::State& state) {
    peak_row(state, "redaction_mixed_100mib_peak_over_input", mixed_log, 2.0);
}
// Its result is as large as its input, which is all it holds beyond it.
void BM_RedactSecretFreeLogPeakMemory(benchmark::State& state) {
    peak_row(state, "redaction_secret_free_100mib_peak", secret_free_log, std::nullopt);
}
BENCHMARK(BM_RedactMixedLogPeakMemory)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RedactSecretFreeLogPeakMemory)->Iterations(1)->UseManualTime();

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
