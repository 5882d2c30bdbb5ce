// The shell's webview costs against the minimal WebKitGTK program
// (bench/minimal_webview.cpp) showing the same page, served with the same
// bytes and headers from memory: the two are started one after the other
// in pairs (bench/paired_runs.hpp) with the same page script, and each row
// is the median of its per-pair ratios. Needs a display (scripts/bench.sh
// runs it under xvfb-run).
//
// Unless a row says otherwise the minimal program has the shell's own
// engine set-up (src/platform/gtk/gtk_engine_settings), so that a row
// weighs the shell's work, not a setting.
//
// Rows: IPC round trip of a small command (and, in the shell's window
// alone, the same call against a bare request of its shape to the shell's
// IPC scheme, in alternating batches), an event sent through the shell to a
// listener of the page, IPC with a 1 MiB and an 8 MiB raw body, an 8 MiB
// and a 32 MiB body sent and answered back, exec to the page's load event,
// 10 s after start the RSS of the UI process alone and of the whole process
// tree (with the web and network processes), and the same tree against the
// minimal program in WebKit's default set-up (what the shell's set-up gains
// a user); and the frame rates of CSS animations and of scrolling against
// the minimal program in WebKit's default set-up (what the shell's set-up
// costs a user). For the IPC rows the minimal program's page has the
// shell's bridge, so both sides do the same work in the page. Each
// benchmark reports the counters `ratio` (with its spread) and `goal`.
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN) && defined(QUON_LUMORA_MINIMAL_WEBVIEW_BIN)
#include "base/encoding.hpp"
#include "paired_runs.hpp"
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/gtk/gtk_ipc_gate.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

using namespace quon_lumora::testing;
using quon_lumora::bench::PairBudget;
using quon_lumora::bench::PairedRows;
using quon_lumora::bench::PairFigures;
using quon_lumora::bench::report_ratio_row;
using quon_lumora::bench::run_both;
using quon_lumora::bench::run_pairs;
using Clock = std::chrono::steady_clock;

// The minimal program comes in the shell's engine set-up and in WebKit's
// default one.
enum class Program { Shell, Minimal, MinimalWebKitDefault };

const std::string source_dir = QUON_LUMORA_SOURCE_DIR;

// The shell's page as its page scheme serves it (bytes and headers, asked
// of the headless program), written out for the minimal program: one file
// per path of the interface's folder, its headers beside it.
const std::filesystem::path& baseline_site() {
    static TempDir folder("ql-bench-site");
    static const bool written = [] {
        HeadlessApp app(HeadlessOptions{});
        const std::filesystem::path frontend = source_dir + "/frontend";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(frontend)) {
            if (!entry.is_regular_file()) continue;
            const std::string path = "/" + entry.path().lexically_relative(frontend).generic_string();
            app.send_line(Json{{"control", "serve"}, {"path", path}}.dump());
            auto served = app.wait_line([](const Json& line) { return line.contains("served"); });
            if (!served) continue;
            const Json& answer = (*served)["served"];
            auto body = quon_lumora::encoding::base64_decode(answer.value("body_b64", ""));
            if (!body) continue;
            write_text(folder.path() / path.substr(1), std::string(body->begin(), body->end()));
            std::string headers;
            for (const auto& [name, value] : answer["headers"].items())
                headers += name + ": " + value.get<std::string>() + "\n";
            write_text(folder.path() / (path.substr(1) + ".headers"), headers);
        }
        app.close_stdin();
        (void)app.wait_exit();
        return true;
    }();
    (void)written;
    return folder.path();
}

// The shell's page bridge, for the minimal program's IPC rows: the page
// then does the same work for a call on both sides.
const std::filesystem::path& bridge_file() {
    static TempDir folder("ql-bench-bridge");
    static const std::filesystem::path file = [] {
        const auto path = folder.path() / "bridge.js";
        write_text(path, quon_lumora::platform::gtk::bridge_script("-", quon_lumora::platform::gtk::ipc_origin));
        return path;
    }();
    return file;
}

enum class Bridge { Without, With };

// One started program with its page script. The shell gets a HOME of its
// own that is kept across its launches (a launch after the first is the
// usual one) and the login shell a Debian user has; the minimal program
// gets the shell's bridge for the IPC rows.
struct Launch {
    Launch(Program program, const std::string& probe, const std::filesystem::path& home,
           Bridge bridge = Bridge::Without) {
        HeadlessOptions options;
        options.home = home;
        if (program == Program::Shell) {
            options.program = QUON_LUMORA_GTK_BIN;
            options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", probe}, {"SHELL", "/bin/bash"}};
        } else {
            options.program = QUON_LUMORA_MINIMAL_WEBVIEW_BIN;
            if (program == Program::MinimalWebKitDefault) options.args.emplace_back("--webkit-default");
            options.args.insert(options.args.end(), {baseline_site().string(), probe});
            if (bridge == Bridge::With) options.args.push_back(bridge_file().string());
        }
        started_wall = std::chrono::system_clock::now();
        started = Clock::now();
        app = std::make_unique<HeadlessApp>(options);
    }
    ~Launch() {
        app->signal(SIGTERM);
        (void)app->wait_exit(std::chrono::seconds(15));
    }

    // Why no report came: `what` was missing, with the program's last words.
    std::string missing(std::string_view what) {
        constexpr std::size_t kept = 1500;
        const std::string output = app->stderr_text();
        return fmt::format("the page reported no {} (its program's last output: {})", what,
                           output.size() > kept ? output.substr(output.size() - kept) : output);
    }

    // The JSON a "[webview] MARKER {...}" line carries; none on time-out.
    std::optional<Json> report(const std::string& marker, std::chrono::seconds timeout) {
        auto value = page_report(*app, "[webview] " + marker + " ", timeout);
        seen = Clock::now();
        if (!value || !value->is_object()) return std::nullopt;
        return value;
    }

    std::chrono::system_clock::time_point started_wall;
    Clock::time_point started;
    Clock::time_point seen;
    std::unique_ptr<HeadlessApp> app;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Homes {
    TempDir shell{"ql-bench-shell"};
    TempDir minimal{"ql-bench-minimal"};
    TempDir webkit_default{"ql-bench-webkit-default"};
    const std::filesystem::path& of(Program program) const {
        switch (program) {
            case Program::Shell: return shell.path();
            case Program::Minimal: return minimal.path();
            case Program::MinimalWebKitDefault: return webkit_default.path();
        }
        return shell.path();
    }
};

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY") != nullptr) return true;
    state.SkipWithError("no display: run scripts/bench.sh (xvfb-run)");
    return false;
}

// Pairs of launches of both programs: `measure` runs one of them and gives
// its figures (or none, with the failure's text), `rows` makes the pair's
// rows of the shell's and the minimal program's figures. `baseline` is the
// minimal program's set-up.
template <class Measure, class Rows>
PairedRows run_program_pairs(PairBudget budget, Measure measure, Rows rows, Program baseline = Program::Minimal) {
    return run_pairs(
        budget, [&](bool shell_first, std::string& failure) -> std::optional<std::map<std::string, PairFigures>> {
            auto both = run_both(shell_first,
                                 [&](bool shell) { return measure(shell ? Program::Shell : baseline, failure); });
            if (!both) return std::nullopt;
            return rows(both->first, both->second);
        });
}

// --- IPC -----------------------------------------------------------------------------

// One launch of each program per pair, one after the other; each page runs
// all of its calls and reports one median per row.
const PairedRows& ipc_runs() {
    static const PairedRows runs = [] {
        Homes homes;
        const std::string probe = source_dir + "/bench/webview_ipc_probe.js";
        auto measure = [&](Program program, std::string& failure) -> std::optional<Json> {
            Launch launch(program, probe, homes.of(program), Bridge::With);
            auto result = launch.report("QUON_IPC", std::chrono::seconds(180));
            if (!result || result->contains("failure")) {
                failure = result ? (*result)["failure"].get<std::string>() : launch.missing("figures");
                return std::nullopt;
            }
            return result;
        };
        // A launch of each takes over half a minute: the time lets about
        // fifteen pairs narrow the small call's median to a few percent.
        return run_program_pairs(PairBudget{.min_pairs = 8, .max_pairs = 30, .time_limit = std::chrono::seconds(720)},
                                 measure, [](const Json& shell, const Json& minimal) {
                                     std::map<std::string, PairFigures> figures;
                                     for (const auto& [key, value] : shell.items()) {
                                         if (minimal.contains(key))
                                             figures[key] = {value.get<double>(), minimal[key].get<double>()};
                                     }
                                     // Measured in the shell's launch alone: a call against a
                                     // bare request of its shape in the same window.
                                     if (shell.contains("in_window_invoke_ms") && shell.contains("in_window_bare_ms")) {
                                         figures["in_window"] = {shell["in_window_invoke_ms"].get<double>(),
                                                                 shell["in_window_bare_ms"].get<double>()};
                                     }
                                     return figures;
                                 });
    }();
    return runs;
}

void ipc_row(benchmark::State& state, const char* row, const std::string& key, double goal) {
    if (!have_display(state)) return;
    for (auto _ : state) {
        const auto& runs = ipc_runs();
        if (!runs.failure.empty() || !runs.rows.contains(key)) {
            state.SkipWithError(runs.failure.empty() ? "the page reported no such figure" : runs.failure.c_str());
            return;
        }
        report_ratio_row(state, runs, key, goal, "us", 1000);
        state.SetLabel(row);
        state.SetIterationTime(state.counters["shell_us"] / 1e6);
    }
}

void BM_IpcSmallCommand(benchmark::State& state) { ipc_row(state, "ipc_small_command", "small_ms", 1.05); }
void BM_IpcSmallCommandInWindow(benchmark::State& state) {
    ipc_row(state, "ipc_small_command_in_window", "in_window", 1.05);
}
// An event sent through the shell to a listener of the page.
void BM_IpcEvent(benchmark::State& state) { ipc_row(state, "ipc_event", "event_ms", 1.1); }
void BM_IpcRawBody1MiB(benchmark::State& state) { ipc_row(state, "ipc_raw_body_1mib", "raw_1mib_ms", 1.1); }
void BM_IpcRawBody8MiB(benchmark::State& state) { ipc_row(state, "ipc_raw_body_8mib", "raw_8mib_ms", 1.2); }
void BM_IpcEcho8MiB(benchmark::State& state) { ipc_row(state, "ipc_echo_8mib", "echo_8mib_ms", 1.1); }
void BM_IpcEcho32MiB(benchmark::State& state) { ipc_row(state, "ipc_echo_32mib", "echo_32mib_ms", 1.1); }
BENCHMARK(BM_IpcSmallCommand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcSmallCommandInWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcRawBody1MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcRawBody8MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcEcho8MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcEcho32MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- exec to the load event ---------------------------------------------------------

// Whether the load probe reported; when not, the failure's text says so.
bool reported_load(Launch& launch, std::string& failure) {
    if (launch.report("QUON_LOAD", std::chrono::seconds(60))) return true;
    failure = launch.missing("load event");
    return false;
}

void BM_ExecToLoadEvent(benchmark::State& state) {
    if (!have_display(state)) return;
    Homes homes;
    const std::string probe = source_dir + "/bench/webview_load_probe.js";
    auto to_load = [&](Program program, std::string& failure) -> std::optional<double> {
        Launch launch(program, probe, homes.of(program));
        if (!reported_load(launch, failure)) return std::nullopt;
        return ms(launch.seen - launch.started);
    };
    for (auto _ : state) {
        // One launch of each first warms the page cache and the programs' files.
        std::string failure;
        if (!to_load(Program::Shell, failure) || !to_load(Program::Minimal, failure)) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const auto runs = run_program_pairs(
            PairBudget{.min_pairs = 12, .max_pairs = 40, .time_limit = std::chrono::seconds(150)}, to_load,
            [](double shell, double minimal) {
                return std::map<std::string, PairFigures>{{"load", {shell, minimal}}};
            });
        if (!runs.failure.empty()) {
            state.SkipWithError(runs.failure.c_str());
            return;
        }
        report_ratio_row(state, runs, "load", 1.05, "ms");
        state.SetLabel("exec_to_load_event");
        state.SetIterationTime(state.counters["shell_ms"] / 1000);
    }
}
BENCHMARK(BM_ExecToLoadEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- RSS 10 s after start -----------------------------------------------------------
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        out[std::stoi(name)] = ppid;
    }
    return out;
}

double rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    }
    return 0;
}

double tree_rss_mib(pid_t root) {
    const auto parent_of = parents();
    double total = 0;
    for (const auto& [pid, ppid] : parent_of) {
        for (pid_t at = pid; at > 1;) {
            if (at == root) {
                total += rss_kib(pid);
                break;
            }
            auto it = parent_of.find(at);
            if (it == parent_of.end()) break;
            at = it->second;
        }
    }
    return total / 1024;
}

struct Rss {
    double ui_mib = 0;
    double tree_mib = 0;
};

// Three launches a round, the shell first in even rounds and last in odd
// ones: the minimal program in the shell's set-up for the like-with-like
// rows, and in WebKit's default one for what the set-up gains.
const PairedRows& rss_runs() {
    static const PairedRows runs = [] {
        Homes homes;
        const std::string probe = source_dir + "/bench/webview_load_probe.js";
        auto measure = [&](Program program, std::string& failure) -> std::optional<Rss> {
            Launch launch(program, probe, homes.of(program));
            if (!reported_load(launch, failure)) return std::nullopt;
            std::this_thread::sleep_until(launch.started + std::chrono::seconds(10));
            return Rss{rss_kib(launch.app->pid()) / 1024, tree_rss_mib(launch.app->pid())};
        };
        return run_pairs(
            // A goal one percent over the minimal program's asks for the
            // median to a fifth of a percent.
            PairBudget{.min_pairs = 4, .max_pairs = 10, .tolerance = 0.002, .time_limit = std::chrono::seconds(330)},
            [&](bool shell_first, std::string& failure) -> std::optional<std::map<std::string, PairFigures>> {
                std::map<Program, Rss> of;
                auto order = {Program::Shell, Program::Minimal, Program::MinimalWebKitDefault};
                std::vector<Program> programs(order);
                if (!shell_first) std::reverse(programs.begin(), programs.end());
                for (Program program : programs) {
                    auto rss = measure(program, failure);
                    if (!rss) return std::nullopt;
                    of[program] = *rss;
                }
                const Rss& shell = of[Program::Shell];
                return std::map<std::string, PairFigures>{
                    {"ui", {shell.ui_mib, of[Program::Minimal].ui_mib}},
                    {"tree", {shell.tree_mib, of[Program::Minimal].tree_mib}},
                    {"tree_webkit_default", {shell.tree_mib, of[Program::MinimalWebKitDefault].tree_mib}}};
            });
    }();
    return runs;
}

void rss_row(benchmark::State& state, const char* row, const std::string& key, double goal) {
    if (!have_display(state)) return;
    for (auto _ : state) {
        const auto& runs = rss_runs();
        if (!runs.failure.empty()) {
            state.SkipWithError(runs.failure.c_str());
            return;
        }
        report_ratio_row(state, runs, key, goal, "mib");
        state.SetLabel(row);
        state.SetIterationTime(1);
    }
}

void BM_UiProcessRss10s(benchmark::State& state) { rss_row(state, "ui_process_rss_10s", "ui", 1.01); }
void BM_ProcessTreeRss10s(benchmark::State& state) { rss_row(state, "process_tree_rss_10s", "tree", 1.01); }
// The same tree against the minimal program in WebKit's default set-up.
void BM_ProcessTreeRss10sWebKitDefault(benchmark::State& state) {
    rss_row(state, "process_tree_rss_10s_webkit_default", "tree_webkit_default", 1.05);
}
BENCHMARK(BM_UiProcessRss10s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessTreeRss10s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessTreeRss10sWebKitDefault)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- frame rates ----------------------------------------------------------------------

// What users see of the engine's set-up: frames per second of CSS
// animations and of scrolling, against the minimal program in WebKit's
// default set-up, one launch of each a pair.
const PairedRows& frame_runs() {
    static const PairedRows runs = [] {
        Homes homes;
        const std::string probe = source_dir + "/bench/webview_frames_probe.js";
        auto measure = [&](Program program, std::string& failure) -> std::optional<Json> {
            Launch launch(program, probe, homes.of(program));
            auto result = launch.report("QUON_FRAMES", std::chrono::seconds(60));
            if (!result || result->contains("failure")) {
                failure = result ? (*result)["failure"].get<std::string>() : launch.missing("frame rates");
                return std::nullopt;
            }
            return result;
        };
        return run_program_pairs(
            PairBudget{.min_pairs = 6, .max_pairs = 20, .time_limit = std::chrono::seconds(150)}, measure,
            [](const Json& shell, const Json& minimal) {
                std::map<std::string, PairFigures> figures;
                for (const char* key : {"animation_fps", "scroll_fps"})
                    figures[key] = {shell.value(key, 0.0), minimal.value(key, 0.0)};
                return figures;
            },
            Program::MinimalWebKitDefault);
    }();
    return runs;
}

void frame_row(benchmark::State& state, const char* row, const std::string& key) {
    if (!have_display(state)) return;
    for (auto _ : state) {
        const auto& runs = frame_runs();
        if (!runs.failure.empty()) {
            state.SkipWithError(runs.failure.c_str());
            return;
        }
        report_ratio_row(state, runs, key, 0.95, "fps");
        state.counters["at_least"] = 1;
        state.SetLabel(row);
        state.SetIterationTime(1);
    }
}

void BM_CssAnimationFrameRate(benchmark::State& state) {
    frame_row(state, "css_animation_frame_rate", "animation_fps");
}
void BM_ScrollFrameRate(benchmark::State& state) { frame_row(state, "scroll_frame_rate", "scroll_fps"); }
BENCHMARK(BM_CssAnimationFrameRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrameRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
