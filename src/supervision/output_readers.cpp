#include "supervision/output_readers.hpp"

#include "base/utf8.hpp"

#include "backend/line_reader.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/phase_log.hpp"
#include "diagnostics/state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/wait.h>

namespace quon_lumora::supervision {

using platform::Json;

namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

void emit_event(const EventSink& emit, std::string_view event, const Json& payload) {
    if (emit) emit(event, payload);
}

void log_display_line(const std::string& collapsed, const std::string& display) {
    if (is_backend_access_log_line(collapsed)) {
        log::debug("[backend] {}", display);
        return;
    }
    if (display.size() > backend_log_record_cap) {
        log::info("[backend] {} [line truncated]", utf8::prefix(display, backend_log_record_cap));
    } else {
        log::info("[backend] {}", display);
    }
}

// The end of standard output: the child's exit decides whether it crashed.
void handle_stdout_end(const ReaderInputs& in) {
    backend::BackendProcess& backend = *in.backend;
    std::optional<std::string> status;
    bool stop_requested = false;
    // The wait for the exit runs without the record's lock: the main thread
    // takes it to answer "get_server_logs" and must never wait behind a poll.
    pid_t pid = -1;
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != in.generation || !backend.handle) return;
        auto* spawned = backend.handle->as_spawned();
        if (spawned == nullptr) return;
        pid = spawned->child.pid();
    }
    const bool exited = child_has_exited_within(pid, in.exit_poll);
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != in.generation) return;
        stop_requested = backend.stop_requested;
        if (backend.handle) {
            if (auto* spawned = backend.handle->as_spawned(); spawned != nullptr && spawned->child.pid() == pid) {
                if (exited) status = exit_status_after_stdout_closed(spawned->child, ExitPollTimings{1, {}});
                if (!status) {
                    log::warn(
                        "Backend stdout stream ended and the process has still not reported an exit status; leaving "
                        "it marked as running");
                } else {
                    log::info("Backend stdout stream ended with status: {}", *status);
                    backend::OwnedBackendHandle handle = std::move(*backend.handle);
                    backend.handle.reset();
                    backend::remove_owner_metadata(std::move(handle));
                    backend.reported_port.reset();
                    backend.backend_log.reset();
                }
            }
        }
    }
    if (!status) return;
    if (in.diagnostics && in.backend_log) {
        diagnostics::record_backend_exit(*in.diagnostics, in.backend_log->session_id, status, stop_requested,
                                         std::nullopt);
    }
    if (!stop_requested) {
        log::error("Backend process stdout closed unexpectedly (crash detected)");
        // The crash event carries nothing: how the backend ended reaches the
        // window as a line of its output, just before.
        emit_event(in.emit, "server-log", Json(fmt::format("{}{}", backend_ended_prefix, *status)));
        emit_event(in.emit, "server-crashed", Json(nullptr));
    }
}

// Reads and discards the rest of the stream so the child never blocks.
void drain(int fd) {
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

std::string_view stream_name(OutputStream stream) { return stream == OutputStream::Stdout ? "stdout" : "stderr"; }

bool is_backend_access_log_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos || line[first] != '{') return false;
    auto parsed = json::parse_strict(line.substr(first));
    if (!parsed || !parsed->is_object()) return false;
    auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_string() || event->get_ref<const std::string&>() != "request_completed") {
        return false;
    }
    auto status = parsed->find("status_code");
    if (status == parsed->end()) return false;
    if (status->is_number_unsigned()) {
        const auto code = status->get<std::uint64_t>();
        return code >= 200 && code <= 299;
    }
    if (status->is_number_integer()) {
        const auto code = status->get<std::int64_t>();
        return code >= 200 && code <= 299;
    }
    return false;
}

std::optional<std::uint16_t> parse_port_announcement(std::string_view line) {
    constexpr std::string_view marker = "TAURI_PORT=";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = line.find(marker, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t i = at + marker.size();
        const std::size_t digits_start = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i > digits_start) {
            // The first announcement with digits decides, fitting or not.
            std::uint32_t value = 0;
            for (std::size_t k = digits_start; k < i; ++k) {
                value = value * 10 + static_cast<std::uint32_t>(line[k] - '0');
                if (value > 65535) return std::nullopt;
            }
            return static_cast<std::uint16_t>(value);
        }
        from = at + 1;
    }
}

std::optional<std::string> exit_status_after_stdout_closed(posix::Child& child, const ExitPollTimings& timings) {
    for (int check = 0; check < timings.checks; ++check) {
        if (check >= 2) std::this_thread::sleep_for(timings.interval);
        auto status = child.try_wait();
        if (!status) {
            log::warn("Failed to query backend status after stdout closed: {}", status.error());
            return std::nullopt;
        }
        if (*status) return (*status)->to_string();
    }
    return std::nullopt;
}

bool child_has_exited_within(pid_t pid, const ExitPollTimings& timings) {
    for (int check = 0; check < timings.checks; ++check) {
        if (check >= 2) std::this_thread::sleep_for(timings.interval);
        siginfo_t info{};
        // WNOWAIT: the child stays for its owner to reap under the lock.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;  // already reaped by its owner (a stop): it has ended
        }
        if (info.si_pid == pid) return true;
    }
    return false;
}

void read_output_stream(ReaderInputs in) {
    const int fd = in.pipe.get();
    const std::string_view name = stream_name(in.stream);
    const bool is_stdout = in.stream == OutputStream::Stdout;
    const char* tag = is_stdout ? "stdout" : "stderr";
    backend::BackendProcess& backend = *in.backend;
    backend::LineAssembler assembler;
    bool parsing = true;

    auto handle_line = [&](std::string&& raw) {
        if (!parsing) return;
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
        std::string collapsed = backend::collapse_progress_frames(utf8::lossy(raw));
        std::string display = is_stdout ? collapsed : "[stderr] " + collapsed;
        if (in.backend_log) diagnostics::append_phase_line(in.backend_log->writer, tag, collapsed);
        std::optional<std::uint16_t> announced;
        if (is_stdout) announced = parse_port_announcement(collapsed);
        {
            std::lock_guard lock(backend.mutex);
            if (backend.generation != in.generation) {
                parsing = false;
            } else {
                backend.log_lines.push(display);
            }
        }
        if (!parsing) return;
        if (announced && in.spawn_validation) {
            ValidationInputs validation;
            validation.backend = in.backend;
            validation.diagnostics = in.diagnostics;
            validation.emit = in.emit;
            validation.session_id = in.backend_log ? in.backend_log->session_id : std::string();
            validation.generation = in.generation;
            validation.deadline = in.deadline;
            validation.port = *announced;
            validation.timings = in.validation;
            in.spawn_validation(std::move(validation));
        }
        log_display_line(collapsed, display);
        emit_event(in.emit, "server-log", Json(display));
    };

    char buffer[8192];
    bool read_failed = false;
    while (parsing) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            log::warn("Error reading backend {}: {}", name, posix::errno_text(errno));
            read_failed = true;
            parsing = false;
            break;
        }
        assembler.feed(std::string_view(buffer, static_cast<std::size_t>(n)), handle_line);
    }
    if (parsing) {
        if (auto rest = assembler.finish()) handle_line(std::move(*rest));
    }
    if (!parsing) {
        log::warn("Backend {} reader stopped parsing without eof (generation {}); draining so the child keeps a reader",
                  name, in.generation);
        if (!read_failed) drain(fd);
    }
    if (is_stdout) handle_stdout_end(in);
    in.pipe.reset();
}

}  // namespace quon_lumora::supervision
