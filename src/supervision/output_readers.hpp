// The backend's output readers: one thread on the child's standard output
// and one on its standard error. They turn the output into lines, keep the
// newest 1000 in the record, write them to the session's phase log and the
// shell's log, send each to the page as "server-log", start a port
// validation for every "TAURI_PORT=" announcement on standard output, and,
// when standard output ends, collect the child's exit status, release its
// handle and report a crash unless a stop was requested.
//
// A reader acts on the record only while its launch's generation is
// current; afterwards it keeps draining its pipe so that the child never
// blocks on a full pipe.
#pragma once

#include "backend/backend.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"
#include "supervision/port_validation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


namespace quon_lumora::supervision {

// Lines longer than this are logged cut.
inline constexpr std::size_t backend_log_record_cap = 16384;
// The "server-log" line sent before "server-crashed": this prefix, then the
// exit status in words ("exit status: 1", "signal: 9 (SIGKILL)").
inline constexpr std::string_view backend_ended_prefix = "[shell] The backend ended: ";

enum class OutputStream { Stdout, Stderr };

std::string_view stream_name(OutputStream stream);

// A JSON object with `event` "request_completed" and a 2xx `status_code`.
bool is_backend_access_log_line(std::string_view line);

// The first "TAURI_PORT=<digits>" of the line whose number fits 16 bits.
std::optional<std::uint16_t> parse_port_announcement(std::string_view line);

struct ExitPollTimings {
    int checks = 30;
    std::chrono::milliseconds interval{100};
};

// Asks without waiting whether the child has exited, up to `checks` times
// (sleeping between later checks); the status text, or none.
std::optional<std::string> exit_status_after_stdout_closed(posix::Child& child, const ExitPollTimings& timings = {});

// The same wait without reaping: whether the process has ended (or was
// already reaped by its owner) within the checks. Needs no lock.
bool child_has_exited_within(pid_t pid, const ExitPollTimings& timings = {});

// Starts one validation task and does not wait for it.
using ValidationSpawner = std::function<void(ValidationInputs inputs)>;

struct ReaderInputs {
    posix::UniqueFd pipe;
    OutputStream stream = OutputStream::Stdout;
    std::shared_ptr<backend::BackendProcess> backend;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics;  // may be null
    std::optional<diagnostics::BackendLog> backend_log;
    EventSink emit;                      // may be empty
    ValidationSpawner spawn_validation;  // may be empty
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
    ValidationTimings validation;
    ExitPollTimings exit_poll;
};

// Runs until the pipe ends.
void read_output_stream(ReaderInputs inputs);

}  // namespace quon_lumora::supervision
