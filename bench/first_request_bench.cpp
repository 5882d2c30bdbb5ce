// The first HTTP request of a session against the second, through the
// headless program: "check_health" on a loopback server that answers as a
// healthy backend. libcurl is opened once per process; these rows show who
// pays for it.
//
// Rows (each the median over fresh processes, the request alone timed):
// - FirstRequest/WindowHidden: nothing opened the library before the
//   request, which opens it itself (a launch whose window stays hidden).
// - FirstRequest/WindowShown: window "main" showed, the library was opened
//   in the background, then the request came.
// - SecondRequest: the request after that, in the same process.
// Counters: `ms` (the row's median) and `over_second_ms` (what the row
// costs beyond a second request).
//
// The row scripts/bench.sh holds to its goal, first_request_backend_in_sight:
// a session whose HOME has a backend installed, as the set-up screen finds
// it (preflight, then a health check), in fresh processes; each process
// gives a pair of its first and its second health check, and the row is
// the median of what the first costs beyond the second (bench/paired_runs.hpp).
#include "paired_runs.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quon_lumora::testing;
using Clock = std::chrono::steady_clock;

// Answers every connection with a healthy backend's liveness.
class HealthyBackend {
public:
    HealthyBackend() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HealthyBackend() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const std::string body = R"({"status":"healthy","service":"Morvane UI Backend"})";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One timed "check_health"; negative when it did not answer true.
double timed_health(HeadlessApp& app, std::uint16_t port) {
    const auto started = Clock::now();
    const Json answer = app.call("check_health", Json{{"port", port}});
    const double took = ms_of(Clock::now() - started);
    return answer.value("ok", false) == true ? took : -1;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

constexpr int processes = 15;

struct Figures {
    double hidden = 0;
    double shown = 0;
    double second = 0;
    std::string error;
};

const Figures& figures() {
    static const Figures measured = [] {
        Figures f;
        HealthyBackend backend;
        std::vector<double> hidden, shown, second;
        for (int i = 0; i < processes && f.error.empty(); ++i) {
            {
                HeadlessApp app;
                hidden.push_back(timed_health(app, backend.port()));
                second.push_back(timed_health(app, backend.port()));
            }
            HeadlessApp app;
            app.call("reveal_main_window");
            app.send_line(R"({"control":"focus","window":"main","focused":true})");
            if (!app.wait_stderr("Opened libcurl.so.4 in ")) f.error = "no open of the library when the window showed";
            shown.push_back(timed_health(app, backend.port()));
        }
        for (const auto* row : {&hidden, &shown, &second}) {
            if (std::ranges::any_of(*row, [](double v) { return v < 0; })) f.error = "check_health did not answer true";
        }
        if (!f.error.empty()) return f;
        f.hidden = median(hidden);
        f.shown = median(shown);
        f.second = median(second);
        return f;
    }();
    return measured;
}

void report(benchmark::State& state, double Figures::*row) {
    const Figures& f = figures();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    for (auto _ : state) state.SetIterationTime(f.*row / 1000);
    state.counters["ms"] = f.*row;
    state.counters["over_second_ms"] = f.*row - f.second;
}

void BM_FirstRequestWindowHidden(benchmark::State& state) { report(state, &Figures::hidden); }
void BM_FirstRequestWindowShown(benchmark::State& state) { report(state, &Figures::shown); }
void BM_SecondRequest(benchmark::State& state) { report(state, &Figures::second); }

BENCHMARK(BM_FirstRequestWindowHidden)
    ->Name("FirstRequest/WindowHidden")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRequestWindowShown)
    ->Name("FirstRequest/WindowShown")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondRequest)->Name("SecondRequest")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstRequestBackendInSight(benchmark::State& state) {
    using namespace quon_lumora::bench;
    TempDir home("ql-bench-first-request");
    if (!fake_backend::install_fake_backend(home.path())) {
        state.SkipWithError("the fake backend could not be installed");
        return;
    }
    HealthyBackend backend;
    HeadlessOptions options;
    options.home = home.path();
    const auto runs = run_pairs(
        PairBudget{.min_pairs = 12, .max_pairs = 40, .tolerance = 0.05, .time_limit = std::chrono::seconds(90)},
        [&](bool, std::string& failure) -> std::optional<std::map<std::string, PairFigures>> {
            HeadlessApp app(options);
            if (app.call("desktop_preflight")["ok"].value("disposition", "") == "not_installed") {
                failure = "preflight found no backend";
                return std::nullopt;
            }
            const double first = timed_health(app, backend.port());
            const double second = timed_health(app, backend.port());
            if (first < 0 || second < 0) {
                failure = "check_health did not answer true";
                return std::nullopt;
            }
            return std::map<std::string, PairFigures>{{"first", {first, second}}};
        });
    if (!runs.failure.empty()) {
        state.SkipWithError(runs.failure.c_str());
        return;
    }
    for (auto _ : state) {
        report_difference_row(state, runs, "first", 3.0, "ms");
        state.SetLabel("first_request_backend_in_sight");
        state.SetIterationTime(state.counters["shell_ms"] / 1000);
    }
}
BENCHMARK(BM_FirstRequestBackendInSight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
