// The shell's webview costs against the minimal WebKitGTK program
// (bench/minimal_webview.cpp), side by side in one run: the programs are
// started in alternating pairs with the same page script, and each row is
// the ratio of the medians. Needs a display (scripts/bench.sh runs it under
// xvfb-run).
//
// Rows: IPC round trip of a small command, IPC with a 1 MiB and an 8 MiB
// raw body, exec to the page's load event, and the RSS of the whole process
// tree (the program and its web and network processes) 10 s after start.
// Each benchmark reports the counters `ratio` and `goal`.
#include <benchmark/benchmark.h>

#if defined(QUON_LUMORA_GTK_BIN) && defined(QUON_LUMORA_MINIMAL_WEBVIEW_BIN)
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace quon_lumora::testing;
using Clock = std::chrono::steady_clock;

enum class Program { Shell, Minimal };

const std::string source_dir = QUON_LUMORA_SOURCE_DIR;

// One started program with its page script. The shell gets a HOME of its
// own that is kept across its launches (a launch after the first is the
// usual one) and the login shell a Debian user has.
struct Launch {
    Launch(Program program, const std::string& probe, const std::filesystem::path& home) {
        HeadlessOptions options;
        options.home = home;
        if (program == Program::Shell) {
            options.program = QUON_LUMORA_GTK_BIN;
            options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", probe}, {"SHELL", "/bin/bash"}};
        } else {
            options.program = QUON_LUMORA_MINIMAL_WEBVIEW_BIN;
            options.args = {source_dir + "/frontend", probe};
        }
        started_wall = std::chrono::system_clock::now();
        started = Clock::now();
        app = std::make_unique<HeadlessApp>(options);
    }
    ~Launch() {
        app->signal(SIGTERM);
        (void)app->wait_exit(std::chrono::seconds(15));
    }

    // The JSON a "[webview] MARKER {...}" line carries; none on time-out.
    std::optional<Json> report(const std::string& marker, std::chrono::seconds timeout) {
        const std::string prefix = "[webview] " + marker + " ";
        if (!app->wait_stderr(prefix, timeout)) return std::nullopt;
        seen = Clock::now();
        const std::string log = app->stderr_text();
        const auto at = log.find(prefix) + prefix.size();
        auto value = Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
        if (!value.is_object()) return std::nullopt;
        return value;
    }

    std::chrono::system_clock::time_point started_wall;
    Clock::time_point started;
    Clock::time_point seen;
    std::unique_ptr<HeadlessApp> app;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Homes {
    TempDir shell{"ql-bench-shell"};
    TempDir minimal{"ql-bench-minimal"};
    const std::filesystem::path& of(Program program) const {
        return program == Program::Shell ? shell.path() : minimal.path();
    }
};

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY") != nullptr) return true;
    state.SkipWithError("no display: run scripts/bench.sh (xvfb-run)");
    return false;
}

void report_row(benchmark::State& state, const char* row, double shell, double minimal, double goal,
                const char* unit) {
    state.SetLabel(row);
    state.counters[std::string("shell_") + unit] = shell;
    state.counters[std::string("minimal_") + unit] = minimal;
    state.counters["ratio"] = minimal > 0 ? shell / minimal : 0;
    state.counters["goal"] = goal;
}

// --- IPC -----------------------------------------------------------------------------

struct IpcFigures {
    std::map<std::string, std::vector<double>> shell;
    std::map<std::string, std::vector<double>> minimal;
    std::string failure;
};

// The two programs of a pair run side by side, so that both see the same
// load of the machine; each pair gives one median per row and program.
const IpcFigures& ipc_figures() {
    static const IpcFigures figures = [] {
        IpcFigures out;
        Homes homes;
        const std::string probe = source_dir + "/bench/webview_ipc_probe.js";
        for (int pair = 0; pair < 7 && out.failure.empty(); ++pair) {
            Launch shell(Program::Shell, probe, homes.of(Program::Shell));
            Launch minimal(Program::Minimal, probe, homes.of(Program::Minimal));
            for (auto* launch : {&shell, &minimal}) {
                auto result = launch->report("QUON_IPC", std::chrono::seconds(180));
                if (!result || result->contains("failure")) {
                    out.failure = result ? (*result)["failure"].get<std::string>() : "the page reported no figures";
                    break;
                }
                auto& into = launch == &shell ? out.shell : out.minimal;
                for (const auto& [key, value] : result->items()) into[key].push_back(value.get<double>());
            }
        }
        return out;
    }();
    return figures;
}

void ipc_row(benchmark::State& state, const char* row, const std::string& key, double goal) {
    if (!have_display(state)) return;
    for (auto _ : state) {
        const auto& figures = ipc_figures();
        if (!figures.failure.empty()) {
            state.SkipWithError(figures.failure.c_str());
            return;
        }
        const double shell = median(figures.shell.at(key));
        const double minimal = median(figures.minimal.at(key));
        report_row(state, row, shell * 1000, minimal * 1000, goal, "us");
        state.SetIterationTime(shell / 1000);
    }
}

void BM_IpcSmallCommand(benchmark::State& state) { ipc_row(state, "ipc_small_command", "small_ms", 1.05); }
void BM_IpcRawBody8MiB(benchmark::State& state) { ipc_row(state, "ipc_raw_body_8mib", "raw_8mib_ms", 1.2); }
void BM_IpcRawBody1MiB(benchmark::State& state) { ipc_row(state, "ipc_raw_body_1mib", "raw_1mib_ms", 1.1); }
BENCHMARK(BM_IpcSmallCommand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcRawBody8MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcRawBody1MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- exec to the load event ---------------------------------------------------------

void BM_ExecToLoadEvent(benchmark::State& state) {
    if (!have_display(state)) return;
    Homes homes;
    const std::string probe = source_dir + "/bench/webview_load_probe.js";
    std::map<Program, std::vector<double>> to_load;
    std::map<Program, std::vector<double>> to_navigation;
    for (auto _ : state) {
        // The first pair warms the page cache and the program's own files.
        for (int pair = 0; pair < 13; ++pair) {
            for (Program program : {Program::Shell, Program::Minimal}) {
                Launch launch(program, probe, homes.of(program));
                auto result = launch.report("QUON_LOAD", std::chrono::seconds(60));
                if (!result) {
                    state.SkipWithError("the page reported no load event");
                    return;
                }
                if (pair == 0) continue;
                const double load = ms(launch.seen - launch.started);
                const double origin = (*result)["time_origin_ms"].get<double>();
                const double spawned =
                    std::chrono::duration<double, std::milli>(launch.started_wall.time_since_epoch()).count();
                to_load[program].push_back(load);
                to_navigation[program].push_back(origin - spawned);
            }
        }
        const double shell = median(to_load[Program::Shell]);
        const double minimal = median(to_load[Program::Minimal]);
        report_row(state, "exec_to_load_event", shell, minimal, 1.05, "ms");
        state.counters["shell_to_navigation_ms"] = median(to_navigation[Program::Shell]);
        state.counters["minimal_to_navigation_ms"] = median(to_navigation[Program::Minimal]);
        state.SetIterationTime(shell / 1000);
    }
}
BENCHMARK(BM_ExecToLoadEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- RSS of the process tree --------------------------------------------------------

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

void BM_ProcessTreeRss10s(benchmark::State& state) {
    if (!have_display(state)) return;
    Homes homes;
    const std::string probe = source_dir + "/bench/webview_load_probe.js";
    std::map<Program, std::vector<double>> rss;
    for (auto _ : state) {
        for (int pair = 0; pair < 3; ++pair) {
            for (Program program : {Program::Shell, Program::Minimal}) {
                Launch launch(program, probe, homes.of(program));
                if (!launch.report("QUON_LOAD", std::chrono::seconds(60))) {
                    state.SkipWithError("the page reported no load event");
                    return;
                }
                std::this_thread::sleep_until(launch.started + std::chrono::seconds(10));
                rss[program].push_back(tree_rss_mib(launch.app->pid()));
            }
        }
        report_row(state, "process_tree_rss_10s", median(rss[Program::Shell]), median(rss[Program::Minimal]), 1.05,
                   "mib");
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_ProcessTreeRss10s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
