// Backend supervision against real processes and real loopback HTTP: health
// rule A and the watchdog probe on the live fake, the port validation, the
// output readers on real pipes, the health watchdog loop with shortened
// durations, and the launch's failure paths.
#include "backend/managed_cli.hpp"
#include "backend/process_identity.hpp"
#include "diagnostics/state.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "supervision/health_watchdog.hpp"
#include "supervision/launch.hpp"
#include "supervision/output_readers.hpp"
#include "supervision/port_validation.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace quon_lumora::supervision {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::fake_backend::FakeBackend;
using testing::fake_backend::free_loopback_port;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

using testing::log_holds;
using testing::wait_for_log;

// The number after `prefix` in the last record holding it; 0 when none does.
long last_number_logged_after(const std::string& prefix) {
    const auto lines = testing::captured_log();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto at = line->rfind(prefix);
        if (at != std::string::npos) return std::strtol(line->c_str() + at + prefix.size(), nullptr, 10);
    }
    return 0;
}

// Events as they are emitted, with waits.
class EmittedEvents {
public:
    // The sink keeps a pointer to this object, so the object has to outlive every thread that may
    // still emit through a copy of it.
    EventSink sink() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(std::string(name), payload);
            changed_.notify_all();
        };
    }
    // Gives copies in the order of emission, so the caller can look at them without the lock while
    // events still arrive.
    std::vector<Json> of(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [n, p] : seen_)
            if (n == name) out.push_back(p);
        return out;
    }
    // Waits for at least `count` events, counting those that came before the call, and returns
    // false at the limit. The whole list is counted again at each wake-up, so a wake-up for
    // another event name does no harm.
    bool wait_count(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            // The comparison adds 1 for a match and 0 otherwise.
            for (const auto& entry : seen_) n += entry.first == name;
            return n >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Json>> seen_;
};

// A fake backend server started by the test itself, its stdout read up to
// the announcement.
struct AnnouncedServer {
    posix::Child child;
    std::uint16_t port = 0;

    // Returns once the server has announced its port on stdout, so a caller can connect at once.
    // The port used is the announced one, not the one asked for with -p.
    static AnnouncedServer start(const FakeBackend& fake) {
        AnnouncedServer server;
        posix::SpawnOptions options;
        options.program = fake.bin.string();
        options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(free_loopback_port())};
        options.env = posix::Environment::current();
        // HOME leads the child to the fake's files instead of those of the user running the tests.
        options.env->set("HOME", fake.home.string());
        // Nothing here reads stderr, and an unread pipe could fill up and block the server.
        options.stderr_mode = posix::Stdio::Null;
        auto child = posix::spawn(options);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        server.child = std::move(*child);
        std::string seen;
        server.port = testing::fake_backend::read_announced_port(server.child.stdout_pipe.get(), seen);
        EXPECT_NE(server.port, 0) << seen;
        return server;
    }
    // Signals the group rather than the one process, so that helpers of the server go too, and
    // then reaps the child.
    void kill() {
        (void)child.signal_group(SIGKILL);
        (void)child.wait();
    }
    ~AnnouncedServer() {
        // Skips a server that was never started and one that has already been reaped, whose pid
        // may belong to another process by now.
        if (child.pid() > 0 && !child.status()) kill();
    }
    // Declaring a destructor suppresses the implicit move constructor, which returning from
    // start() relies on; declaring that one removes the implicit default constructor, so both are
    // spelled out. Copying stays impossible, which keeps one owner for each child.
    AnnouncedServer() = default;
    AnnouncedServer(AnnouncedServer&&) = default;
};

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is captured for the whole process, so lines of an earlier test would otherwise
        // satisfy this one's checks.
        testing::clear_captured_log();
        testing::fake_backend::set_up_fake_backend(home.path(), fake);
    }

    // A negative pid addresses the whole process group. For a group that a test has already ended
    // the call just fails, and its result is not used.
    void TearDown() override {
        // Servers handed to a record belong to no one else: end them.
        for (pid_t pid : held_) ::kill(-pid, SIGKILL);
    }

    // Installs a spawned handle for `server` at a new generation.
    std::uint64_t hold(backend::BackendProcess& backend, AnnouncedServer& server) {
        // Takes the lock itself, so the caller must not hold it. The child moves into the handle,
        // while `server` keeps only its port.
        std::lock_guard lock(backend.mutex);
        backend::OwnedBackendHandle::Spawned spawned;
        spawned.child = std::move(server.child);
        // Read from the new owner of the child, because the move above has emptied `server.child`.
        spawned.pid = static_cast<std::uint32_t>(spawned.child.pid());
        held_.push_back(spawned.child.pid());
        // Handle and state get the same number. Validations, readers and watchdogs carry the
        // number they were started with and compare it with the state's to tell whether they are
        // still current.
        spawned.generation = ++backend.generation;
        backend.handle = backend::OwnedBackendHandle::spawned(std::move(spawned));
        return backend.generation;
    }

    // The validation of `server`'s port, handed to `backend` at a new
    // generation, that gives up at `deadline`.
    ValidationInputs validation_of(AnnouncedServer& server, const std::shared_ptr<backend::BackendProcess>& backend,
                                   Clock::time_point deadline) {
        // Events and delays are left at their defaults for the test to fill in. The call to hold()
        // takes the backend's lock and moves the child out of `server`.
        ValidationInputs in;
        in.backend = backend;
        in.generation = hold(*backend, server);
        in.deadline = deadline;
        in.port = server.port;
        return in;
    }

    TempDir home;
    FakeBackend fake;
    std::vector<pid_t> held_;
};

// ---- health rule A ------------------------------------------------------------

struct RouteCase {
    const char* name;
    Json routes;
    // Two ways to fail are kept apart: `healthy` false with `error` false is an answer that was
    // understood and judged unhealthy, `error` true is no usable answer.
    bool healthy;
    bool error;
};

class RuleALive : public Supervision, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RuleALive, AgainstTheFake) {
    const auto& c = GetParam();
    // Written before the server starts, so its first answer already follows the case.
    fake.write_scenario({{"routes", c.routes}});
    auto server = AnnouncedServer::start(fake);
    auto probe = check_health_inner(server.port, 2s);
    // The probe converts to true when it holds an answer, so a missing value has to match the
    // case's `error`.
    EXPECT_EQ(!probe.has_value(), c.error) << (probe ? "" : probe.error().text);
    if (probe) {
        EXPECT_EQ(probe->healthy, c.healthy);
    }
    // The simpler check folds both kinds of failure into false, so it is compared with `healthy`
    // even for the error cases.
    EXPECT_EQ(generic_backend_health_ok(server.port), c.healthy);
}

// Only a 404 from /api/liveness sends the probe on to /api/health: with 404 there alone the result
// is healthy, with 404 on both it is unhealthy. A 500 is taken as the answer, and so is a reply
// naming another service. A body that does not parse and a dropped connection are errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleALive,
    ::testing::Values(
        RouteCase{"alive", Json::object(), true, false},
        RouteCase{"liveness_404_falls_back_to_health", {{"/api/liveness", {{"status", 404}}}}, true, false},
        RouteCase{
            "health_404_too", {{"/api/liveness", {{"status", 404}}}, {"/api/health", {{"status", 404}}}}, false, false},
        RouteCase{"liveness_500_is_final", {{"/api/liveness", {{"status", 500}}}}, false, false},
        RouteCase{"bad_json", {{"/api/liveness", {{"raw", "{not json"}}}}, false, true},
        RouteCase{"other_service", {{"/api/liveness", {{"fields", {{"service", "Else"}}}}}}, false, false},
        RouteCase{"dropped", {{"/api/liveness", {{"drop", true}}}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, NothingListeningIsAnErrorAndASlowAnswerATimeOut) {
    // The port was free a moment ago and nothing is started on it, so a connection is refused at
    // once instead of running into the limit.
    const auto closed = free_loopback_port();
    auto refused = check_health_inner(closed, 1s);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().timed_out);
    // check_health() turns the error into plain false and leaves the reason in the log.
    EXPECT_EQ(check_health(closed), false);
    EXPECT_TRUE(log_holds(fmt::format("Health check on port {} failed: ", closed)));

    fake.write_scenario({{"routes", {{"/api/liveness", {{"delay_ms", 2000}}}}}});
    auto server = AnnouncedServer::start(fake);
    // The answer is delayed by 2000 ms, ten times this limit, so the time-out does not depend on
    // the machine's speed.
    auto slow = check_health_inner(server.port, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().timed_out);

    backend::BackendProcess backend;
    // The last value tells a slow backend from an absent one: the delayed answer sets it, the
    // refused connection below leaves all four false. The watchdog is more patient with the first
    // kind.
    EXPECT_EQ(check_watchdog_health(backend, 0, server.port, false, 200ms),
              (WatchdogHealth{false, false, false, true}));
    EXPECT_EQ(check_watchdog_health(backend, 0, closed, false, 200ms), (WatchdogHealth{false, false, false, false}));
}

// ---- port validation ------------------------------------------------------------

TEST_F(Supervision, ValidationAcceptsTheAnnouncedPortOnce) {
    auto server = AnnouncedServer::start(fake);
    auto backend = std::make_shared<backend::BackendProcess>();
    EmittedEvents events;
    auto in = validation_of(server, backend, Clock::now() + 10s);
    in.emit = events.sink();
    // The validation waits before its first request; a short delay keeps the test quick.
    in.timings.first_delay = 10ms;
    // Runs on the test's own thread and returns when the candidate is decided, so the checks below
    // need no waiting.
    validate_candidate_port(in);
    EXPECT_EQ(events.of("server-port"), std::vector<Json>{Json(server.port)});
    {
        std::lock_guard lock(backend->mutex);
        // An accepted port is stored in two places, in the state and in the handle, and they have
        // to agree.
        EXPECT_EQ(backend->reported_port, std::optional<std::uint16_t>(server.port));
        EXPECT_EQ(backend->handle->port(), std::optional<std::uint16_t>(server.port));
    }
    // A second announcement ends at its start without a request.
    const auto requests = fake.records("request").size();
    validate_candidate_port(in);
    EXPECT_EQ(events.of("server-port").size(), 1u);
    EXPECT_EQ(fake.records("request").size(), requests);
}

TEST_F(Supervision, ValidationAfterTheStartDeadlineNeitherAsksNorAnnounces) {
    auto server = AnnouncedServer::start(fake);
    auto backend = std::make_shared<backend::BackendProcess>();
    EmittedEvents events;
    // The deadline is the present moment and so has been reached when the validation looks at it.
    auto in = validation_of(server, backend, Clock::now());
    in.emit = events.sink();
    validate_candidate_port(in);
    EXPECT_TRUE(events.of("server-port").empty());
    // Starting the server and reading its announcement make no HTTP request, so a single record
    // here would come from the validation.
    EXPECT_TRUE(fake.records("request").empty());
    EXPECT_TRUE(log_holds(fmt::format("TAURI_PORT candidate {} arrived after the start deadline", server.port)));
}

TEST_F(Supervision, ValidationOfATimedOutStartIsNotAccepted) {
    auto server = AnnouncedServer::start(fake);
    auto backend = std::make_shared<backend::BackendProcess>();
    EmittedEvents events;
    auto in = validation_of(server, backend, Clock::now() + 10s);
    in.emit = events.sink();
    {
        std::lock_guard lock(backend->mutex);
        // Set after the handle is in place, as when the start gives up while a validation is on
        // its way. The port still answers correctly, which is why the log says valid=true, but it
        // is neither stored nor announced.
        backend->start_timed_out = true;
    }
    validate_candidate_port(in);
    EXPECT_TRUE(events.of("server-port").empty());
    EXPECT_TRUE(log_holds(fmt::format("Validated backend port candidate {} valid=true emit=false", server.port)));
    std::lock_guard lock(backend->mutex);
    EXPECT_FALSE(backend->reported_port);
}

TEST_F(Supervision, ValidationGivesUpOnAPortThatNeverAnswers) {
    auto server = AnnouncedServer::start(fake);
    auto backend = std::make_shared<backend::BackendProcess>();
    auto in = validation_of(server, backend, Clock::now() + 300ms);
    // Replaces the server's port with one nobody listens on. The server still runs and its handle
    // is current, so only the missing answer can make the validation give up.
    in.port = free_loopback_port();
    in.timings.first_delay = 20ms;
    // With delays of 20 to 40 ms the 300 ms before the deadline hold several tries, so the
    // repeated asking is tested too.
    in.timings.max_delay = 40ms;
    validate_candidate_port(in);
    EXPECT_TRUE(log_holds(fmt::format("Ignoring unverified TAURI_PORT candidate {} after ", in.port)));
}

// ---- output readers ------------------------------------------------------------

struct Pipe {
    posix::UniqueFd read_end;
    posix::UniqueFd write_end;
    // Close-on-exec keeps both ends out of programs started meanwhile. A child that inherited the
    // write end would hold the pipe open, and the reader would never see its end.
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // A write may take only part of the bytes, so the rest is sent in further rounds. It blocks
    // while the pipe is full, so anything larger than the pipe needs a reader already running on
    // another thread.
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::write(write_end.get(), bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

// A reader of `pipe` for `backend` at `generation`.
ReaderInputs reader_of(Pipe& pipe, const std::shared_ptr<backend::BackendProcess>& backend, std::uint64_t generation) {
    // The read end moves into the inputs, and `pipe` keeps only the write end. Resetting that one
    // later is what lets the reader meet the end of the stream.
    ReaderInputs in;
    in.pipe = std::move(pipe.read_end);
    in.backend = backend;
    in.generation = generation;
    return in;
}

TEST_F(Supervision, ReaderKeepsTheNewestThousandDisplayLines) {
    auto backend = std::make_shared<backend::BackendProcess>();
    // Matches the generation given to the reader below; with any other number it would store
    // nothing.
    backend->generation = 4;
    EmittedEvents events;
    Pipe pipe;
    auto in = reader_of(pipe, backend, 4);
    in.stream = OutputStream::Stderr;
    in.emit = events.sink();
    std::thread reader([&] { read_output_stream(std::move(in)); });
    std::string text;
    for (int i = 1; i <= 1001; ++i) text += fmt::format("line {}\n", i);
    text += std::string(20000, 'w') + "\n";
    text += "TAURI_PORT=8888\n";
    pipe.write_all(text);
    // Closing the last write end ends the stream; without it the join below would wait forever.
    pipe.write_end.reset();
    reader.join();

    std::lock_guard lock(backend->mutex);
    auto lines = backend->log_lines.lines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "[stderr] line 4");
    // The display lines keep the long line whole. Only the log record is cut: at 16384 characters
    // including the prefix "[stderr] ", which takes 9, so 16375 of the 20000 letters remain.
    EXPECT_EQ(lines[998], "[stderr] " + std::string(20000, 'w'));
    EXPECT_EQ(lines.back(), "[stderr] TAURI_PORT=8888");
    // The limit applies to the stored lines only; an event went out for each of the 1003.
    EXPECT_EQ(events.of("server-log").size(), 1003u);
    EXPECT_TRUE(log_holds("[backend] [stderr] " + std::string(16384 - 9, 'w') + " [line truncated]"));
}

TEST_F(Supervision, ReaderCollapsesEndlessProgressAndStartsOneValidationPerAnnouncement) {
    auto backend = std::make_shared<backend::BackendProcess>();
    backend->generation = 1;
    std::vector<std::uint16_t> validations;
    std::mutex validations_mutex;
    Pipe pipe;
    auto in = reader_of(pipe, backend, 1);
    // Called from the reader's thread, so the list has a lock of its own. Taking over this hook
    // also means that no real validation is started for the made-up ports.
    in.spawn_validation = [&](ValidationInputs v) {
        std::lock_guard lock(validations_mutex);
        validations.push_back(v.port);
    };
    std::thread reader([&] { read_output_stream(std::move(in)); });
    // Over 4 MiB of one line redrawn with carriage returns.
    std::string frames;
    // Each frame is 19 bytes, 12 of text, 6 of padded number and the carriage return. 1000 frames
    // make 19000 bytes, and 250 rounds 4750000, without a single newline.
    for (int i = 0; i < 1000; ++i) frames += fmt::format("downloading {:>6}\r", i);
    for (int round = 0; round < 250; ++round) pipe.write_all(frames);
    // The blank redraw after the carriage return does not wipe out the last frame that had text,
    // so the line is kept as "done   " with its trailing spaces.
    pipe.write_all("done   \r  \n");
    // Each announcement starts a validation, even a repeated one; telling repeats apart is left to
    // the validation. 70000 is above 65535, the highest port, so that line is stored as output but
    // starts nothing.
    pipe.write_all("TAURI_PORT=8888\nTAURI_PORT=8888\nTAURI_PORT=70000\n");
    pipe.write_end.reset();
    reader.join();

    std::lock_guard lock(backend->mutex);
    EXPECT_EQ(backend->log_lines.lines(),
              (std::vector<std::string>{"done   ", "TAURI_PORT=8888", "TAURI_PORT=8888", "TAURI_PORT=70000"}));
    // Read without its mutex: the reader has been joined and nothing else writes the list.
    EXPECT_EQ(validations, (std::vector<std::uint16_t>{8888, 8888}));
}

TEST_F(Supervision, ReaderOfAnOldGenerationDrainsWithoutStoring) {
    auto backend = std::make_shared<backend::BackendProcess>();
    backend->generation = 2;
    EmittedEvents events;
    Pipe pipe;
    // The reader carries generation 1 while the state is already at 2, as when a new launch has
    // replaced the backend whose pipe is still open.
    auto in = reader_of(pipe, backend, 1);
    in.emit = events.sink();
    std::thread reader([&] { read_output_stream(std::move(in)); });
    // More than a pipe holds: the reader must keep reading.
    pipe.write_all(std::string(1 << 20, 'x') + "\nmore\n");
    // Getting here shows that the reader kept draining: 1 MiB is far more than the default 64 KiB
    // of a Linux pipe, so the write would have blocked with nobody reading.
    pipe.write_end.reset();
    reader.join();
    std::lock_guard lock(backend->mutex);
    // Output of an old backend must not mix with that of the new one, so it is neither stored nor
    // sent out as events.
    EXPECT_TRUE(backend->log_lines.empty());
    EXPECT_TRUE(events.of("server-log").empty());
    EXPECT_TRUE(log_holds(
        "Backend stdout reader stopped parsing without eof (generation 1); draining so the child keeps a reader"));
}

// ---- health watchdog -------------------------------------------------------------

HealthWatchdogInputs quick_watchdog(std::shared_ptr<backend::BackendProcess> backend, std::uint64_t generation,
                                    EmittedEvents& events) {
    // `events` has to outlive the run, since the sink in the inputs refers to it. The shutdown
    // flag is new for each watchdog, and a test can raise it to end the loop.
    HealthWatchdogInputs in;
    in.backend = std::move(backend);
    in.shutdown = std::make_shared<ShutdownFlag>();
    in.emit = events.sink();
    in.generation = generation;
    in.started = true;
    // A round every 20 ms lets a test reach the failure limit quickly. The last chance gets ten
    // times the probe's limit, keeping the order in which it is the more patient of the two.
    in.timings.interval = 20ms;
    in.timings.probe_timeout = 100ms;
    in.timings.last_chance_timeout = 1000ms;
    in.timings.stop.poll_interval = 10ms;
    return in;
}

TEST_F(Supervision, WatchdogDeclaresAnUnresponsiveBackendDeadOnceAndStopsIt) {
    auto server = AnnouncedServer::start(fake);
    // Read before hold() moves the child out of `server`.
    const auto pid = server.child.pid();
    auto backend = std::make_shared<backend::BackendProcess>();
    auto diagnostics = diagnostics::new_diagnostics_state(diagnostics::DiagnosticsOptions{{}, home.path()});
    const auto generation = hold(*backend, server);
    diagnostics::begin_backend_session(*diagnostics, server.port, generation);
    {
        std::lock_guard lock(backend->mutex);
        // Set by hand, as no validation runs here to record the port for the watchdog.
        backend->reported_port = server.port;
    }
    // Answers, but not as our service: a plain failure each time.
    fake.write_scenario({{"routes", {{"/api/liveness", {{"status", 503}}}}}});
    EmittedEvents events;
    auto in = quick_watchdog(backend, generation, events);
    in.diagnostics = diagnostics;
    // Runs on the test's thread and returns by itself, because the loop ends once the backend has
    // been declared dead and stopped.
    run_health_watchdog(in);

    EXPECT_EQ(events.of("server-crashed").size(), 1u);
    EXPECT_TRUE(in.shutdown->value.load());
    EXPECT_FALSE(posix::process_alive(pid));
    {
        std::lock_guard lock(backend->mutex);
        // The watchdog uses the same stop as a user's request, so the handle is gone and the stop
        // is recorded as requested.
        EXPECT_FALSE(backend->handle);
        EXPECT_TRUE(backend->stop_requested);
    }
    auto history = diagnostics::clone_snapshot(*diagnostics);
    ASSERT_TRUE(history.backend);
    // The cause is recorded as the failed health check. Although the process was ended by a stop,
    // it must not show up in the history as an intentional one.
    EXPECT_EQ(history.backend->terminal_reason, std::optional<std::string>("unresponsive_health_check"));
    EXPECT_FALSE(history.backend->intentional_stop);
    EXPECT_TRUE(log_holds(fmt::format("Health watchdog: failure 3/3 on port {}", server.port)));
}

TEST_F(Supervision, WatchdogLastChanceRescuesABackendStillGenerating) {
    auto server = AnnouncedServer::start(fake);
    auto backend = std::make_shared<backend::BackendProcess>();
    const auto generation = hold(*backend, server);
    {
        std::lock_guard lock(backend->mutex);
        backend->reported_port = server.port;
    }
    // Reports from the start that a generation is running. The watchdog remembers this from the
    // last answer it got and allows 12 timed-out probes instead of 3 plain failures.
    fake.write_scenario({{"backend", {{"fields", {{"inference_active", true}}}}}});
    EmittedEvents events;
    auto in = quick_watchdog(backend, generation, events);
    // The first answers must beat the probe's limit even on a loaded
    // machine; the slow ones must miss it and still beat the last chance.
    in.timings.probe_timeout = 1000ms;
    in.timings.last_chance_timeout = 20000ms;
    // The thread works on locals by reference, so it has to be joined before they go.
    std::thread watchdog([&] { run_health_watchdog(in); });
    // Seen generating, then too slow for the probe but not for the last chance.
    ASSERT_TRUE(fake.wait_for_record([](const Json& r) { return r.value("event", "") == "request"; }));
    fake.write_scenario({{"backend", {{"fields", {{"inference_active", true}}}}},
                         {"routes", {{"/api/liveness", {{"delay_ms", 1500}}}}}});
    // Each failing probe uses up its full limit of 1 s, so twelve take at least 12 s. The 90 s
    // leave room for a loaded machine.
    EXPECT_TRUE(wait_for_log(
        fmt::format("Health watchdog: failure 12/12 on port {} (backend last seen generating, probe timed out)",
                    server.port),
        90s));
    // The delayed answer comes after 1.5 s, too late for the probe but well within the 20 s of the
    // last chance.
    EXPECT_TRUE(wait_for_log(
        fmt::format("Health watchdog: backend on port {} answered the last-chance probe and is still generating",
                    server.port),
        60s));
    // The rescued backend stays watched, so the loop would go on; the flag is what ends it.
    in.shutdown->value.store(true);
    watchdog.join();
    EXPECT_TRUE(events.of("server-crashed").empty());
    std::lock_guard lock(backend->mutex);
    // Still held: neither the twelve failures nor the end of the watchdog took the backend out.
    EXPECT_TRUE(backend->handle);
}

TEST_F(Supervision, WatchdogOfAnOlderGenerationLeavesTheNewBackendAlone) {
    auto server = AnnouncedServer::start(fake);
    const auto pid = server.child.pid();
    auto backend = std::make_shared<backend::BackendProcess>();
    const auto generation = hold(*backend, server);
    ShutdownFlag shutdown;
    // Called directly with the generation before the current one. The stop has to compare it with
    // the state before it touches anything, or a late watchdog would end the backend that replaced
    // its own.
    stop_watched_backend(*backend, shutdown, nullptr, generation - 1, StopTimings{});
    EXPECT_FALSE(shutdown.value.load());
    EXPECT_TRUE(posix::process_alive(pid));
    {
        std::lock_guard lock(backend->mutex);
        EXPECT_TRUE(backend->handle);
        EXPECT_FALSE(backend->stop_requested);
    }
    EmittedEvents events;
    auto in = quick_watchdog(backend, generation - 1, events);
    // The same rule for the whole loop: it notices the newer generation and returns by itself,
    // with no event and no shutdown.
    run_health_watchdog(in);
    EXPECT_TRUE(events.of("server-crashed").empty());
    EXPECT_TRUE(log_holds("Health watchdog: backend generation changed, exiting"));
    EXPECT_TRUE(posix::process_alive(pid));
}

TEST_F(Supervision, AdoptedBackendIsProbedWithItsOwnerCheck) {
    // The owner's identity has to exist before the process starts, as it is handed over in the
    // environment. It can be activated only afterwards, because the port and the pid are known
    // only then.
    auto pending = ownership::desktop_backend_owner::new_pending_owner(home.path());
    ASSERT_TRUE(pending) << pending.error();
    posix::SpawnOptions options;
    options.program = fake.bin.string();
    options.args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(free_loopback_port())};
    options.env = posix::Environment::current();
    options.env->set("HOME", home.path().string());
    options.stderr_mode = posix::Stdio::Null;
    // Added after HOME, on the same environment the child receives. The server shows this identity
    // in its answers, and the owner check compares it.
    ownership::desktop_backend_owner::apply_owner_env(options, *pending);
    auto child = posix::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Listed for TearDown, as adoption does not make this process's handle the owner of the child.
    held_.push_back(child->pid());
    std::string seen;
    const auto port = testing::fake_backend::read_announced_port(child->stdout_pipe.get(), seen);
    ASSERT_NE(port, 0);
    // Binds the pending identity to the running process: its announced port, generation 7 and the
    // pid.
    auto owner = ownership::desktop_backend_owner::activate_owner(
        *pending, port, 7, static_cast<std::uint32_t>(child->pid()), home.path());
    ASSERT_TRUE(owner) << owner.error();
    backend::BackendProcess backend;
    quon_lumora::backend::VerifiedOwnedBackend verified{*owner, std::nullopt, 7,
                                                        static_cast<std::uint32_t>(child->pid()), port};
    auto adopted = backend::adopt_verified_backend(backend, verified);
    ASSERT_TRUE(adopted);
    // The checks use the generation the adoption returned, which is the one this process counts
    // with; the 7 belongs to the owner record.
    const auto generation = adopted->generation;
    // Makes the owner check work on the test's home directory rather than on the user's.
    const std::optional<ownership::desktop_backend_owner::OptionalHome> seam = home.path();

    fake.write_scenario({{"backend", {{"fields", {{"inference_active", true}}}}}});
    // The first value is the health, the third the reported generating. The plain check of an
    // unowned backend would not need the fifth argument's owner verification, which every case
    // below varies.
    EXPECT_EQ(check_watchdog_health(backend, generation, port, true, 2s, seam),
              (WatchdogHealth{true, false, true, false}));
    // Another generation, or another port: not this watchdog's backend.
    EXPECT_EQ(check_watchdog_health(backend, generation + 1, port, true, 2s, seam), WatchdogHealth{});
    // Same generation, wrong port: the request would go to something other than the adopted
    // backend, so nothing is claimed about it.
    EXPECT_EQ(check_watchdog_health(backend, generation, port + 1, true, 2s, seam), WatchdogHealth{});

    fake.write_scenario({{"backend", {{"owner", "wrong_digest"}}}});
    // An answer with the wrong proof is a definite no, so the last value stays false too and the
    // watchdog has no reason for patience.
    EXPECT_EQ(check_watchdog_health(backend, generation, port, true, 2s, seam), WatchdogHealth{});

    fake.write_scenario({{"backend", {{"root_id", "foreign"}}}});
    // A valid proof is not enough: the backend also has to belong to this home's installation.
    EXPECT_EQ(check_watchdog_health(backend, generation, port, true, 2s, seam), WatchdogHealth{});

    // Ours, answering, but not controllable: may only be busy.
    fake.write_scenario({{"backend", {{"fields", {{"supports_desktop_backend_ownership", false}}}}}});
    EXPECT_EQ(check_watchdog_health(backend, generation, port, true, 2s, seam),
              (WatchdogHealth{false, false, false, true}));

    fake.write_scenario({{"routes", {{"/api/liveness", {{"delay_ms", 1000}}}}}});
    // The delay of 1000 ms is well over the limit of 200 ms. A time-out says nothing about
    // ownership, so it counts as possibly busy rather than as foreign.
    EXPECT_EQ(check_watchdog_health(backend, generation, port, true, 200ms, seam),
              (WatchdogHealth{false, false, false, true}));
}

// ---- the launch ------------------------------------------------------------------

class Launch : public Supervision {
protected:
    // Each call gives a fresh state, whose generation starts at 0, so the first launch in it takes
    // 1. The event list belongs to the fixture and is shared by all environments of a test.
    LaunchEnvironment environment() {
        LaunchEnvironment env;
        env.backend = std::make_shared<backend::BackendProcess>();
        env.shutdown = std::make_shared<ShutdownFlag>();
        env.diagnostics = diagnostics::new_diagnostics_state(
            diagnostics::DiagnosticsOptions{{}, home.path() / ".morvane" / "lumora"});
        env.emit = events.sink();
        env.timings.stop.poll_interval = 10ms;
        return env;
    }

    EmittedEvents events;
    // HOME has to be set in this process because the launch finds its directories through it. The
    // base class has built `home` by the time this member is made.
    ScopedEnv home_env{"HOME", home.path().string()};
};

TEST_F(Launch, AThreadThatCannotStartFailsTheLaunchAndStopsTheChild) {
    // Each helper thread is refused in turn. The child may already be running by then, and without
    // all its threads nobody would read its output or watch its start.
    for (const std::string refused : {"backend-start", "backend-stdout", "backend-stderr"}) {
        auto env = environment();
        // Refuses one name and really starts the others, so the cleanup also has to cope with
        // threads already at work. The name is captured by value, since the function may outlive
        // this round's variables.
        env.start_thread = [refused](const std::string& name, platform::Task body) -> Status {
            if (name == refused) return fail("Resource temporarily unavailable");
            return platform::start_named_thread(name, std::move(body));
        };
        auto started = start_backend(env, free_loopback_port());
        ASSERT_FALSE(started) << refused;
        EXPECT_TRUE(started.error().starts_with("Failed to start the backend's ")) << started.error();
        // The message has to carry the system's reason and say that the child was stopped, so that
        // nobody looks for a running backend.
        EXPECT_TRUE(started.error().ends_with(", so it was stopped: Resource temporarily unavailable"));
        {
            std::lock_guard lock(env.backend->mutex);
            EXPECT_FALSE(env.backend->handle);
        }
        // The launch failed and left no handle, so the log is the only place that still tells the
        // pid. The newest matching record belongs to this round.
        const auto pid = last_number_logged_after("Stopping spawned backend process group (pid ");
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(posix::process_group_has_live_members(static_cast<pid_t>(pid))) << refused;
        auto history = diagnostics::clone_snapshot(*env.diagnostics);
        ASSERT_TRUE(history.backend);
        EXPECT_EQ(history.backend->terminal_reason, std::optional<std::string>("start_backend_threads"));
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json"));
        // The lock was released: the next launch may run.
        auto guard = backend::acquire_lumora_runtime_launch_guard();
        // The guard is let go at the end of the round; if it were kept, the next launch in the
        // loop could not take the lock.
        EXPECT_TRUE(guard) << (guard ? "" : guard.error().text);
    }
}

TEST_F(Launch, AnOwnerFileThatCannotBeWrittenStopsTheChild) {
    auto env = environment();
    // A plain file where the directory should be makes creating the owner file fail after the
    // child has been spawned.
    testing::write_text(home.path() / ".morvane" / "lumora" / "run", "not a directory");
    auto started = start_backend(env, free_loopback_port());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Failed to claim ownership of the backend, so it was stopped: "))
        << started.error();
    // Without an owner file a later run could not recognise this backend as its own, so the child
    // must not be left running.
    const auto pid = last_number_logged_after("Stopping spawned backend process group (pid ");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(posix::process_group_has_live_members(static_cast<pid_t>(pid)));
    auto history = diagnostics::clone_snapshot(*env.diagnostics);
    ASSERT_TRUE(history.backend);
    EXPECT_EQ(history.backend->terminal_reason, std::optional<std::string>("activate_backend_ownership"));
    // The failure came after the generation was taken, so the record names it. The state keeps the
    // 1 as well, and the next launch moves on to 2 instead of using the number again.
    EXPECT_EQ(history.backend->generation, std::optional<std::uint64_t>(1));
    std::lock_guard lock(env.backend->mutex);
    EXPECT_EQ(env.backend->generation, 1u);
    EXPECT_FALSE(env.backend->handle);
}

TEST_F(Launch, StartRecordsTheSessionAndItsPhaseLog) {
    auto env = environment();
    // The validation runs on its own thread so that it does not hold up the caller. The inputs are
    // moved into the thread, which makes it independent of the caller's copy.
    env.spawn_validation = [](ValidationInputs v) {
        std::thread([v = std::move(v)] { validate_candidate_port(v); }).detach();
    };
    const auto port = free_loopback_port();
    auto started = start_backend(env, port);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, 1u);
    // The port is accepted on another thread, so the launch's return does not mean that it is
    // known. The checks on the reported port and the phase log depend on this wait.
    ASSERT_TRUE(events.wait_count("server-port", 1));
    auto history = diagnostics::clone_snapshot(*env.diagnostics);
    ASSERT_TRUE(history.backend);
    EXPECT_EQ(history.backend->kind, "managed");
    EXPECT_EQ(history.backend->requested_port, std::optional<std::uint16_t>(port));
    // The fake listens where -p tells it to, so the announced port equals the requested one.
    EXPECT_EQ(history.backend->reported_port, std::optional<std::uint16_t>(port));
    ASSERT_FALSE(history.backend->log_segments.empty());
    // The file holds both what the launch notes about itself, marked [meta], and what the child
    // printed, marked with its stream.
    const auto phase_log = testing::read_text(history.backend->log_segments.front());
    EXPECT_NE(phase_log.find("[meta] Starting backend: \""), std::string::npos) << phase_log;
    EXPECT_NE(phase_log.find(fmt::format("[stdout] TAURI_PORT={}", port)), std::string::npos) << phase_log;

    // No timings are passed, so the defaults apply; the fake leaves on SIGTERM, so they are not
    // used up.
    ASSERT_TRUE(stop_backend_inner(*env.backend, *env.shutdown, env.diagnostics.get(), true));
    history = diagnostics::clone_snapshot(*env.diagnostics);
    EXPECT_EQ(history.backend->terminal_reason, std::optional<std::string>("intentional_stop"));
}


// What this process was handed for itself (the runtime lock handed on by an
// update, another tool home) never reaches the backend it starts.
TEST_F(Launch, TheChildInheritsNoneOfTheVariablesTheLaunchRemoves) {
    const std::vector<std::string> removed = {"_MORVANE_LUMORA_RUNTIME_GATE_HANDOFF", "MORVANE_LUMORA_HOME",
                                              "LUMORA_HOME", "LUMORA_LOCAL_REPO"};
    // The settings last as long as their objects, so the list keeps them in force until after the
    // launch.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& name : removed)
        set.push_back(std::make_unique<ScopedEnv>(name, (home.path() / "elsewhere").string()));
    auto env = environment();
    // The child's environment is all that matters here, so announcements are ignored.
    env.spawn_validation = [](ValidationInputs) {};
    auto started = start_backend(env, free_loopback_port());
    ASSERT_TRUE(started) << started.error();
    // The fake records each run with its arguments and environment. Six arguments single out the
    // server run, the program name, --api-only, and the two options with their values, from
    // shorter calls of the tool.
    auto call = fake.wait_for_record(
        [](const Json& r) { return r.value("event", "") == "call" && r.at("argv").size() == 6; });
    ASSERT_TRUE(call);
    const auto& child_env = call->at("env");
    for (const auto& name : removed) EXPECT_FALSE(child_env.contains(name)) << name << "=" << child_env.value(name, "");
    // Not every internal variable is kept away: this one has to arrive with the value 1.
    EXPECT_EQ(child_env.value("_MORVANE_LUMORA_RUNTIME_GATE_ACQUIRE", ""), "1");
    ASSERT_TRUE(stop_backend_inner(*env.backend, *env.shutdown, env.diagnostics.get(), true));
}


// ---- the owner file of a backend nobody here holds ----------------------------------

namespace owner = ownership::desktop_backend_owner;

class LaunchBesideAnOwnerFile : public Launch {
protected:
    std::filesystem::path owner_file() const {
        return home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    }

    // The owner file a launch of an earlier run left, rewritten as the test
    // needs it.
    void write_owner_file(const std::function<void(owner::DesktopBackendMetadata&)>& change) {
        // Port 8888, generation 7 and pid 0 are placeholders for `change` to replace where they
        // matter. The activated state has a token and digest that agree, so only what `change`
        // alters can make the file stale.
        auto state = owner::activate_owner(*owner::new_pending_owner(home.path()), 8888, 7, 0, home.path());
        ASSERT_TRUE(state) << state.error();
        change(state->metadata);
        // Puts the altered copy on disk; until then `change` has only touched memory.
        ASSERT_TRUE(state->write());
    }
};

// The wall clock was stepped forward after the launch, so the backend seems
// to have started an hour after the file says: by the start ticks the file
// records beside the wall time it is still the backend it names. A file of
// an earlier version, without them, keeps the wall-clock rule.
TEST_F(LaunchBesideAnOwnerFile, TheOwnerFileNamesItsBackendByStartTicksWhateverTheClockSays) {
    auto orphan = testing::live_fake::start_owned_fake(fake, 7);
    ASSERT_TRUE(orphan) << orphan.error();
    // The pid of a process that has ended, so the file looks like one whose app is gone.
    orphan->state.metadata.app_pid = testing::live_fake::dead_pid();
    orphan->state.metadata.port = orphan->server.port();
    // Without recorded ticks the first half would only test the wall-clock rule.
    ASSERT_TRUE(orphan->state.metadata.backend_start_ticks);
    // 3600 * 1000 ms is one hour, far more than a slow start could explain.
    orphan->state.metadata.started_at_ms -= 3600 * 1000;
    ASSERT_TRUE(orphan->state.write());
    auto live = owner::live_recorded_backend(home.path());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->backend_pid, static_cast<std::uint32_t>(orphan->server.pid()));
    // The recognised orphan blocks a launch, which is the effect the start ticks are there to
    // protect.
    EXPECT_FALSE(start_backend(environment(), free_loopback_port())) << "a second backend was started";

    // The same file without the ticks leaves only the wall time, which is still an hour off, so
    // the running process is no longer taken for the recorded one.
    orphan->state.metadata.backend_start_ticks.reset();
    ASSERT_TRUE(orphan->state.write());
    EXPECT_FALSE(owner::live_recorded_backend(home.path()));

    // Another process on the recorded pid: other start ticks.
    orphan->state.metadata.backend_start_ticks =
        *backend::process_identity::process_start_ticks(static_cast<std::uint32_t>(orphan->server.pid())) + 1;
    // The wall time is put right again, so the ticks, off by one, are all that differs. They
    // decide even where the clock would agree.
    orphan->state.metadata.started_at_ms += 3600 * 1000;
    ASSERT_TRUE(orphan->state.write());
    EXPECT_FALSE(owner::live_recorded_backend(home.path()));
}

TEST_F(LaunchBesideAnOwnerFile, ALiveOrphanOfACrashedRunKeepsItsOwnerFileAndTheStartIsRefused) {
    // A backend started as a launch starts it, whose shell has since died.
    auto orphan = testing::live_fake::start_owned_fake(fake, 7);
    ASSERT_TRUE(orphan) << orphan.error();
    orphan->state.metadata.app_pid = testing::live_fake::dead_pid();
    orphan->state.metadata.port = orphan->server.port();
    // The changed app pid and port have to reach the disk, as the launch knows the orphan only
    // from this file.
    ASSERT_TRUE(orphan->state.write());
    // Kept to compare byte for byte later: a refused start must not rewrite the file, since it is
    // the only record of the orphan.
    const auto before = testing::read_text(owner_file());

    auto env = environment();
    // Without a desktop secret no new run can take the orphan over, so the
    // refusal does not advise reopening.
    const auto requested = free_loopback_port();
    auto started = start_backend(env, requested);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              fmt::format("A Vireth Lumora backend that this app does not control is still running (pid {}, port {}), "
                          "and without a desktop secret this app cannot take it over. End that process, then start "
                          "the backend again.",
                          orphan->server.pid(), orphan->server.port()));
    // Like every failure after the lock, it is recorded, without a generation.
    auto history = diagnostics::clone_snapshot(*env.diagnostics);
    ASSERT_TRUE(history.backend);
    EXPECT_EQ(history.backend->terminal_reason, std::optional<std::string>("live_orphan_backend"));
    // The history carries the same text the caller gets.
    EXPECT_EQ(history.backend->last_error, std::optional<std::string>(started.error()));
    EXPECT_EQ(history.backend->requested_port, std::optional<std::uint16_t>(requested));
    // The refusal comes before a generation is taken, so none is recorded.
    EXPECT_FALSE(history.backend->generation);

    // With a secret in place a new run could take the orphan over, so the second refusal
    // recommends reopening the app.
    fake.write_desktop_secret("orphan-secret");
    started = start_backend(env, free_loopback_port());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              fmt::format("A Vireth Lumora backend that this app does not control is still running (pid {}, port {}). "
                          "Quit and reopen Vireth Lumora to use it, or end that process, then start the backend again.",
                          orphan->server.pid(), orphan->server.port()));

    // Checked after both refusals, so neither may have changed the file.
    EXPECT_EQ(testing::read_text(owner_file()), before);
    // No second backend was spawned, no generation was taken, and the
    // orphan still answers.
    EXPECT_EQ(fake.records("call").size(), 1u);
    {
        std::lock_guard lock(env.backend->mutex);
        EXPECT_FALSE(env.backend->handle);
        // Nothing was counted up either, so the launch that succeeds at the end is the first of
        // this state.
        EXPECT_EQ(env.backend->generation, 0u);
    }
    // A real request shows that the refusals left the orphan working, not merely present.
    auto answer = testing::fake_backend::loopback_http(orphan->server.port(), "GET", "/api/liveness");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    // Once it has ended, its file is stale and the next start replaces it.
    (void)orphan->server.child().signal_group(SIGKILL);
    (void)orphan->server.child().wait();
    // The same environment as before: a refusal leaves nothing behind that would block a later
    // start.
    started = start_backend(env, free_loopback_port());
    ASSERT_TRUE(started) << started.error();
    auto replaced = owner::read_metadata(owner_file());
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_NE((*replaced)->token, orphan->state.metadata.token);
    // The app named in the new file is the process that launched the backend, here the test
    // itself.
    EXPECT_EQ((*replaced)->app_pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(stop_backend_inner(*env.backend, *env.shutdown, env.diagnostics.get(), true));
}

// A file naming a pid that is no longer the backend it recorded.
enum class AtThePid { Nothing, Zombie, ForeignProgram, ThisHomesTool };

struct StaleOwnerCase {
    const char* name;
    AtThePid at_the_pid;
    // Runs after the pid has been filled in, so it can alter any other field, or the pid itself.
    std::function<void(owner::DesktopBackendMetadata&)> change;  // may be empty
};

class StaleOwnerFile : public LaunchBesideAnOwnerFile, public ::testing::WithParamInterface<StaleOwnerCase> {};

// Output goes nowhere, so the process cannot block on a pipe nobody reads. The caller has to end
// and reap the child.
posix::Child spawn_plain(const std::string& program, std::vector<std::string> args) {
    posix::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
}

TEST_P(StaleOwnerFile, IsReplacedByTheNextStart) {
    // Both live outside the switch because the process has to stay at the recorded pid until the
    // launch has made its decision.
    std::optional<posix::Child> process;
    std::optional<testing::live_fake::RunningFake> server;
    std::uint32_t pid = 0;
    switch (GetParam().at_the_pid) {
        case AtThePid::Nothing: pid = testing::live_fake::dead_pid(); break;
        case AtThePid::Zombie: {
            // The program ends at once, but nobody waits for it until the end of the test, so its
            // pid remains taken by a zombie.
            process = spawn_plain("/bin/true", {});
            pid = static_cast<std::uint32_t>(process->pid());
            // Between the spawn and the exit the process is still alive, and the case would then
            // test something else.
            ASSERT_TRUE(testing::eventually([&] { return backend::process_identity::is_zombie(pid); }));
            break;
        }
        case AtThePid::ForeignProgram:
            process = spawn_plain("/bin/sleep", {"60"});
            pid = static_cast<std::uint32_t>(process->pid());
            break;
        case AtThePid::ThisHomesTool: {
            // A server of this home's own tool, started without an owner identity. The program at
            // the pid therefore looks right, and only the changed field can give the file away.
            auto started = testing::live_fake::start_fake_server(fake, std::nullopt);
            ASSERT_TRUE(started) << started.error();
            server = std::move(*started);
            pid = static_cast<std::uint32_t>(server->pid());
            break;
        }
    }
    write_owner_file([&](owner::DesktopBackendMetadata& m) {
        m.backend_pid = pid;
        // Called second, so that a case can still override what was just set. An empty function
        // must not be called, hence the test.
        if (GetParam().change) GetParam().change(m);
    });
    auto stale = owner::read_metadata(owner_file());
    // Even the file with the wrong digest can be read; reading does not verify the token. That is
    // left to live_recorded_backend() below.
    ASSERT_TRUE(stale && *stale);
    // The precondition of each case, checked separately so that a failure shows whether the
    // recognition or the launch went wrong.
    ASSERT_FALSE(owner::live_recorded_backend(home.path()));

    auto env = environment();
    auto started = start_backend(env, free_loopback_port());
    ASSERT_TRUE(started) << started.error();
    auto replaced = owner::read_metadata(owner_file());
    ASSERT_TRUE(replaced && *replaced);
    // A new token shows that the file was written anew rather than patched.
    EXPECT_NE((*replaced)->token, (*stale)->token);
    {
        std::lock_guard lock(env.backend->mutex);
        ASSERT_TRUE(env.backend->handle);
        // The new file has to name the child just spawned, not the pid from the stale one.
        EXPECT_EQ((*replaced)->backend_pid, env.backend->handle->as_spawned()->pid);
    }
    ASSERT_TRUE(stop_backend_inner(*env.backend, *env.shutdown, env.diagnostics.get(), true));
    // Ends the sleeping program and reaps the zombie; the other cases leave `process` empty.
    if (process) {
        (void)process->signal_group(SIGKILL);
        (void)process->wait();
    }
}

// The first three cases need no change, as what sits at the pid already rules the file out. In the
// last two a fitting program is alive there, so the start time and the digest have to decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleOwnerFile,
    ::testing::Values(StaleOwnerCase{"dead_backend", AtThePid::Nothing, {}},
                      StaleOwnerCase{"zombie_backend", AtThePid::Zombie, {}},
                      StaleOwnerCase{"pid_of_a_foreign_program", AtThePid::ForeignProgram, {}},
                      // This home's tool runs at the pid again, but started after the
                      // file was written: not the backend it recorded.
                      StaleOwnerCase{"pid_reused_after_the_file", AtThePid::ThisHomesTool,
                                     [](owner::DesktopBackendMetadata& m) { m.started_at_ms -= 3600 * 1000; }},
                      // A live backend of this home, named by a file that proves nothing.
                      StaleOwnerCase{"malformed_file", AtThePid::ThisHomesTool,
                                     [](owner::DesktopBackendMetadata& m) { m.token_sha256 = "not the digest"; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::supervision
