// The backend launch: the installed tool runs as the backend server on a
// loopback port, leader of its own process group, with this run's owner
// identity and path-lease secret in its environment; it is installed in the
// record, and three threads watch it: the two output readers and the start
// watchdog, which reports a start that has validated no port within 300 s
// (without stopping the child). A launch that finds the owner file of a
// live backend it does not hold (an orphan of a crashed run) refuses, so
// that backend's proof of ownership survives for its adoption or stop.
//
// Lock order: the runtime launch lock, then the record's lock, then the
// diagnostics lock. The whole launch runs under the runtime launch lock, so
// a second launch meanwhile fails at once with its text.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "diagnostics/state.hpp"
#include "platform/framework/app.hpp"
#include "supervision/output_readers.hpp"
#include "supervision/port_validation.hpp"
#include "supervision/stop.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::supervision {

inline constexpr std::string_view backend_binary_not_found_text =
    "Vireth Lumora binary not found. Please install Vireth Lumora first.";

// The launch's durations; the defaults are the product's.
struct LaunchTimings {
    // From the start line to the end of port validation.
    std::chrono::milliseconds start_deadline{300000};
    // The start watchdog's tick.
    std::chrono::milliseconds start_watchdog_tick{1000};
    ValidationTimings validation;
    ExitPollTimings exit_poll;
    // The stop of a child whose owner file could not be written, or whose
    // threads could not be started.
    StopTimings stop;
};

// Starts a thread; fails with the system's text when none can be started.
using ThreadStarter = std::function<Status(const std::string& name, platform::Task body)>;

// Everything a launch works with besides the port.
struct LaunchEnvironment {
    std::shared_ptr<backend::BackendProcess> backend;
    std::shared_ptr<ShutdownFlag> shutdown;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics;  // may be null
    EventSink emit;                                                 // may be empty
    // Runs one port validation without waiting for it.
    ValidationSpawner spawn_validation;
    // This run's path-lease secret; none when the native-intake state is
    // not registered (the child then gets no secret variable).
    std::optional<std::array<std::uint8_t, 32>> lease_secret;
    LaunchTimings timings;
    // `platform::start_named_thread` unless a test replaces it.
    ThreadStarter start_thread;
};

// The environment of a launch from the application's shared state, with
// the registered launch timings.
LaunchEnvironment launch_environment(const platform::AppHandle& app);

// The launch; blocking. The new generation, or the text for the page.
Result<std::uint64_t> start_backend(const LaunchEnvironment& environment, std::uint16_t port);
Result<std::uint64_t> start_backend(const platform::AppHandle& app, std::uint16_t port);

// A path in double quotes, with quotes, backslashes and control characters
// escaped, as log lines show program paths.
std::string quoted_path(const std::filesystem::path& path);

// "Starting backend: \"/path/to/morvane\" lumora --api-only ..."
std::string render_start_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// The start-deadline message for the newest output lines joined with line
// feeds.
std::string start_timeout_message(const std::string& last_lines, std::chrono::seconds deadline);

struct StartWatchdogInputs {
    std::shared_ptr<backend::BackendProcess> backend;
    std::shared_ptr<ShutdownFlag> shutdown;
    std::optional<diagnostics::BackendLog> backend_log;
    EventSink emit;
    std::uint64_t generation = 0;
    std::chrono::milliseconds deadline{300000};
    std::chrono::milliseconds tick{1000};
};

// The start watchdog on the caller's thread.
void run_start_watchdog(const StartWatchdogInputs& inputs);
// Starts it on its own thread and returns at once.
Status start_watchdog(const StartWatchdogInputs& inputs, const ThreadStarter& start_thread = {});

}  // namespace quon_lumora::supervision
