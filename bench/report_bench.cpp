// The support report for a worst-case HOME: about 10 MiB of logs (two full
// shell logs, two large backend session logs, phase logs of every kind with
// several segments), a history whose lists are full and 1000 interface log
// lines. What it costs is the tail reads, the redaction of the body and the
// cut to the budget.
#include "diagnostics/report.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quon_lumora::diagnostics;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

// Builds at least `bytes` of log text by cycling through the five shapes. The counter is the only
// thing that varies, so the same arguments give the same text in every run.
std::string log_text(std::size_t bytes, std::string_view home) {
    const std::vector<std::string> shapes = {
        "12:00:{:02} [INFO] GET /api/models?page={}&limit=50 200",
        "12:00:{:02} [INFO] loaded {}/.morvane/lumora/models/m-{}/config.json",
        "12:00:{:02} [WARN] Authorization: Bearer eyJhbGciOi{}.payload.sig refused",
        "12:00:{:02} [INFO] step {} loss=0.4321 lr=0.0002 tokens/s=1830",
        "12:00:{:02} [INFO] \x1b[32mready\x1b[0m user bob{}@example.org",
    };
    std::string text;
    // The loop ends after the line that reaches `bytes`, so the text overruns by less than one
    // line; the spare 256 bytes hold that line without a reallocation unless `home` is very long.
    text.reserve(bytes + 256);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const auto& shape = shapes[i % shapes.size()];
        // The shape at index 1 alone has three placeholders, with `home` in the middle: i = 6
        // gives 6 % 5 = 1 and a line with second 06 and model m-6. A shape that is added or moved
        // must keep that index, because runtime format strings are not checked at compile time and
        // a missing argument throws.
        text += i % shapes.size() == 1 ? fmt::format(fmt::runtime(shape), i % 60, home, i)
                                       : fmt::format(fmt::runtime(shape), i % 60, i);
        text += '\n';
    }
    return text;
}

AttemptSummary full_attempt(std::string flow, std::string id, std::vector<fs::path> segments) {
    AttemptSummary attempt;
    attempt.flow = std::move(flow);
    attempt.attempt_id = std::move(id);
    attempt.log_segments = std::move(segments);
    // Steps and markers are all distinct, while the progress texts repeat after 100 entries: entry
    // 100 reads "progress 0%" again.
    for (int i = 0; i < 250; ++i) {
        attempt.steps.push(fmt::format("step {}", i));
        attempt.progress_details.push(fmt::format("progress {}%", i % 100));
        attempt.diag_markers.push(fmt::format("marker_{}=value", i));
    }
    return attempt;
}

// Member order matters: `lumora` is initialised from `home`, so `home` has to be declared first.
struct WorstCaseHome {
    TempDir home{"ql-report-bench"};
    fs::path lumora = home.path() / ".morvane" / "lumora";
    RunHistory history;
    FrontendSupportSnapshot frontend;
    std::uint64_t input_bytes = 0;

    void file(const fs::path& path, std::size_t bytes) {
        write_text(path, log_text(bytes, home.path().string()));
        // Counts the size on disk instead of `bytes`, since log_text overruns the size it was
        // asked for.
        input_bytes += fs::file_size(path);
    }

    // Writes the segment files and returns their paths in ascending order: a count of 3 for
    // "install-install-1" gives install-install-1-s01.log to -s03.log. The files therefore exist
    // before the history refers to them.
    std::vector<fs::path> segments(const std::string& name, int count, std::size_t bytes) {
        std::vector<fs::path> paths;
        for (int i = 1; i <= count; ++i) {
            paths.push_back(lumora / "logs" / fmt::format("{}-s{:02}.log", name, i));
            file(paths.back(), bytes);
        }
        return paths;
    }

    // The four whole logs make 9 MiB and the nine segments of 256 KiB another 2.25 MiB, so
    // `input_bytes` ends slightly above 11.25 MiB.
    WorstCaseHome() {
        file(lumora / "tauri.log", 5 * 1024 * 1024);
        file(lumora / "tauri.log.1", 3 * 1024 * 1024);
        file(lumora / "logs" / "server" / "server-1.log", 512 * 1024);
        file(lumora / "logs" / "server" / "server-2.log", 512 * 1024);
        history.install = full_attempt("install", "install-1", segments("install-install-1", 3, 256 * 1024));
        history.update = full_attempt("update", "update-1", segments("update-update-1", 1, 256 * 1024));
        RepairGroupSummary group;
        group.repair_group_id = "repair-1";
        group.attempts.push_back(full_attempt("repair", "child-1", segments("repair-repair-1-a", 1, 256 * 1024)));
        group.attempts.push_back(full_attempt("repair", "child-2", segments("repair-repair-1-b", 1, 256 * 1024)));
        history.repair_groups.push_back(group);
        BackendSummary backend;
        backend.kind = "managed";
        backend.session_id = "backend-1";
        backend.log_segments = segments("backend-backend-1", 3, 256 * 1024);
        history.backend = backend;
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i)
            lines.push_back(fmt::format("ui line {} with https://user:pw@host/x?a={}", i, i));
        frontend.last_ui_log_lines = lines;
    }
};

void BM_RenderWorstCaseReport(benchmark::State& state) {
    // Seeding stays outside the timed loop. The library may call this function several times with
    // growing iteration counts, and each call writes a new HOME.
    WorstCaseHome seeded;
    ReportOptions options;
    options.lumora_home = seeded.lumora;
    options.redaction = RedactionPaths{seeded.lumora, seeded.home.path()};
    const std::optional<BackendHealthSection> health = BackendHealthSection{
        8888, {{"status", "healthy"}, {"version", "2026.9.4"}}, std::nullopt};
    std::size_t size = 0;
    for (auto _ : state) {
        auto report = render_report(seeded.history, seeded.frontend, health, options);
        // Keeps the size of the last report for the counter below.
        size = report.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["input_MiB"] = static_cast<double>(seeded.input_bytes) / (1024.0 * 1024.0);
    state.counters["report_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RenderWorstCaseReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
