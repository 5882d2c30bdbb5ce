/*
 * Runs the backend's update tool as a child process and turns its output and exit into history
 * records, page events and one typed answer. run_update opens the history attempt, finds the wheel
 * and the tool, and takes the runtime lock; run_guarded then reconciles, spawns, starts one reader
 * per pipe and polls for the exit. stop_update works on the same UpdateProcess slot from outside
 * the run, taking the child out of it. The readers are joined before run_guarded returns, so the
 * last-error slot is final when run_update reads it.
 */
#include "install/update.hpp"

#include "backend/line_reader.hpp"
#include "backend/managed_cli.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/redaction.hpp"
#include "install/install.hpp"
#include "install/staged_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quon_lumora::install::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 50 checks 100 ms apart make 5 seconds. The same span serves as the SIGTERM grace, the wait after
// SIGKILL, the grace on this process's end and the extra drain time, so changing it moves them
// all.
constexpr int stop_polls = 50;
constexpr auto stop_poll_interval = 100ms;

// The trailing space belongs to each marker: a line without it counts as ordinary output, and
// cutting off size() characters leaves just the payload.
constexpr std::string_view step_marker = "[TAURI:STEP] ";
constexpr std::string_view progress_marker = "[TAURI:PROGRESS] ";
constexpr std::string_view diag_marker = "[TAURI:DIAG] ";
constexpr std::string_view error_marker = "[TAURI:ERROR] ";

// Filled by the stdout reader and read for the failure message; a later error line replaces an
// earlier one.
struct LastErrorSlot {
    std::mutex mutex;
    std::optional<std::string> text;
};

// What one run's readers share.
struct RunContext {
    RunContext(const platform::AppHandle& app, diagnostics::DiagnosticsSnapshot& diagnostics,
               diagnostics::AttemptLog attempt, std::string_view progress_event)
        : app(app), diagnostics(diagnostics), attempt(std::move(attempt)), progress_event(progress_event) {}

    // Borrowed, like diagnostics below: both must outlive the reader threads, which finish_readers
    // ensures by joining them before the run goes on.
    const platform::AppHandle& app;
    diagnostics::DiagnosticsSnapshot& diagnostics;
    diagnostics::AttemptLog attempt;
    // A view without a copy, so it needs text that lives as long as the run; run_update passes
    // string literals.
    std::string_view progress_event;
    LastErrorSlot last_error;
};

// No member left that has not ended: zombies run nothing and hold no pipe.
bool group_gone(pid_t group) { return !posix::process_group_has_live_members(group); }

void emit_progress(const RunContext& run, const std::string& text) {
    run.app.emit(run.progress_event, platform::Json(text));
}

// The whole line goes to the attempt's log, the shell's log and the page, while the recorders get
// only the payload: "[TAURI:STEP] Installing" is recorded as "Installing" but emitted unchanged.
// An error marker with no text falls through and leaves the slot as it was.
void handle_stdout_line(RunContext& run, const std::string& line) {
    diagnostics::append_phase_line(run.attempt.writer, "stdout", line);
    const std::string_view view = line;
    if (view.starts_with(step_marker)) {
        diagnostics::record_step(run.diagnostics, run.attempt, view.substr(step_marker.size()));
    } else if (view.starts_with(progress_marker)) {
        diagnostics::record_progress(run.diagnostics, run.attempt, view.substr(progress_marker.size()));
    } else if (view.starts_with(diag_marker)) {
        diagnostics::record_diag_marker(run.diagnostics, run.attempt, view.substr(diag_marker.size()));
    } else if (auto text = error_marker_text(view)) {
        try {
            std::lock_guard lock(run.last_error.mutex);
            run.last_error.text = std::move(*text);
        } catch (const std::system_error&) {
            // A slot that cannot be locked keeps what it had.
        }
    }
    log::info("[update][stdout] {}", line);
    emit_progress(run, line);
}

// Markers are not looked for here; one printed to stderr is plain text and cannot set the last
// error.
void handle_stderr_line(RunContext& run, const std::string& line) {
    diagnostics::append_phase_line(run.attempt.writer, "stderr", line);
    log::warn("[update][stderr] {}", line);
    emit_progress(run, line);
}

// One reader: its pipe's lines, then the end.
void reader_body(RunContext& run, const backend::ReaderThreads& readers, posix::UniqueFd pipe, bool is_stdout) {
    // An exception that escapes a thread's function terminates the whole program, so a failing log
    // or emit ends only this reader, with a warning.
    try {
        auto error = backend::read_decoded_lines(pipe.get(), readers.abandon_flag(), [&](std::string&& line) {
            if (is_stdout) handle_stdout_line(run, line);
            else handle_stderr_line(run, line);
        });
        if (error) log::warn("[update] Error reading {}: {}", is_stdout ? "stdout" : "stderr", *error);
    } catch (const std::exception& error) {
        log::warn("[update] Output reader failed: {}", error.what());
    }
}

// Waits up to 50 checks for the group to have no live member.
bool wait_group_gone(pid_t group) {
    for (int i = 0; i < stop_polls; ++i) {
        if (group_gone(group)) return true;
        std::this_thread::sleep_for(stop_poll_interval);
    }
    // The loop ends on a sleep; this last look catches a group that ended during it.
    return group_gone(group);
}

// Joins the readers. A process the update left behind in its group may
// hold the pipes open: after the drain time the rest of the group is
// killed, and a reader still waiting after that (a process that left the
// group) is told to stop.
void finish_readers(backend::ReaderThreads& readers, pid_t group, std::chrono::milliseconds drain) {
    if (!readers.wait(drain)) {
        log::warn("[update] Update output still open {} ms after it ended; stopping what is left of its group",
                  drain.count());
        // Without a real group, kill would hit the wrong target: 0 addresses the shell's own
        // process group.
        if (group > 0) {
            may_fail(signal_process_group(group, SIGKILL), "a group that has already ended needs no signal");
            (void)wait_group_gone(group);
        }
        // The readers get a second full drain time, since lines may still be buffered in the
        // pipes. With the defaults, giving up comes after about 5 + 5 + 5 seconds at the latest.
        if (!readers.wait(drain)) {
            log::warn("[update] Update output still open; no longer reading it");
            readers.abandon();
        }
    }
    // Needed even after abandon(): the readers hold references to the run and to this object.
    readers.join();
}

using Waited = Result<backend::ChildExit, UpdateError>;

// Each poll has three outcomes: an error ends the wait, an empty value means the update still
// runs, and a filled one is its exit. The limit counts polls rather than clock time, so the real
// wait is somewhat longer than wait_polls times poll_interval.
Waited wait_for_exit(UpdateProcess& state, const UpdateRunOptions& options) {
    for (int i = 0; i < options.wait_polls; ++i) {
        auto checked = backend::check_child(
            state, {update_stopped_text, "Update process disappeared unexpectedly.", "update"});
        if (!checked) {
            const auto kind = checked.error().kind == backend::ChildErrorKind::Stopped ? UpdateErrorKind::Stopped
                                                                                       : UpdateErrorKind::Other;
            return fail(kind, std::move(checked.error().text));
        }
        if (*checked) return **checked;
        std::this_thread::sleep_for(options.poll_interval);
    }
    // This blocks until the group is gone or both stop phases have run out, about 10 seconds at
    // most in polling, so the timeout is answered that much later.
    may_fail(stop_update(state), "the run answers that it timed out whether or not the stop worked");
    return fail(std::string(update_timed_out_text));
}

Result<backend::SpawnedChild, UpdateError> spawn_update(const fs::path& tool, const fs::path& wheel,
                                                        UpdateProcess& state, int lock_fd) {
    // Held through the checks, the spawn and the recording, so that neither a second run nor the
    // closing of the slot can slip in between and leave a child nobody knows of.
    std::lock_guard lock(state.mutex);
    if (state.closed) return fail(UpdateErrorKind::Quitting, std::string(backend::quitting_text));
    if (state.child) return fail(UpdateErrorKind::AlreadyRunning, std::string(update_already_running_text));
    // A request left from an earlier stop would make this new run look stopped.
    state.stop_requested = false;
    QL_TRY_ASSIGN(auto command, backend::build_managed_cli_command_with(tool, {"lumora", "update"}));
    command.env = posix::Environment::current();
    // Inherited values would point a Python interpreter at another standard library or other
    // modules than its own.
    command.env->remove("PYTHONHOME");
    command.env->remove("PYTHONPATH");
    QL_TRY_WITH("Failed to pick a working directory for the update: {}", backend::apply_managed_cli_context(command));
    // Removed after the context is applied, so that neither the shell's own values nor any set by
    // that call reach the update.
    command.env->remove("MORVANE_LUMORA_HOME");
    command.env->remove("LUMORA_HOME");
    command.env->set("MORVANE_TAURI_UPDATE", "1");
    command.env->set("SKIP_LUMORA_FRONTEND", "1");
    command.env->set("_MORVANE_LUMORA_RUNTIME_GATE_HANDOFF", "1");
    // The lock is handed on: it stays held while anything of the update
    // lives, even past this process.
    command.inherited_fds = {lock_fd};
    command.env->set("MORVANE_DESKTOP_BACKEND_VERSION", std::string(install::desktop_backend_version));
    command.env->set("VIRETH_BACKEND_WHEEL", wheel.string());
    command.stdin_mode = posix::Stdio::Inherit;
    command.stdout_mode = posix::Stdio::Pipe;
    command.stderr_mode = posix::Stdio::Pipe;
    // Makes the child's pid the group id as well; stop_update relies on this when it signals
    // child->pid() as a group.
    command.new_process_group = true;
    command.killed_on_forced_exit = true;
    // It holds the runtime lock, so it must not outlive this process,
    // however that ends; it gets the grace a stop gives it.
    command.group_ends_with_this_process = stop_polls * stop_poll_interval;
    QL_TRY_ASSIGN_WITH(auto child, "Failed to spawn update: {}", posix::spawn(command));
    return backend::record_spawned_child(state, std::move(child));
}

// The update tool refuses a second update in its own words, and its words
// are all there is to tell that refusal from a failure.
bool tool_says_already_running(std::string_view text) {
    // Case is ignored, so "Update is Already Running." matches. The cast to unsigned char is
    // required because tolower is undefined for negative values other than EOF.
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("already running") != std::string::npos;
}

// Another install or update holds the install: this process's or, when
// none of its own guards holds the lock, another's.
UpdateError lock_refusal(const backend::RuntimeLockError& error) {
    // Only a busy lock means that somebody else is at work; any other failure keeps its own text.
    if (error.kind != backend::RuntimeLockErrorKind::Busy) return error.text;
    if (backend::runtime_lock_held_here())
        return {UpdateErrorKind::AlreadyRunning, std::string(update_already_running_text)};
    return {UpdateErrorKind::ChangedElsewhere, backend::install_changed_elsewhere_message(backend::runtime_lock_dir())};
}

// The guarded part of a run: the lock is already held. `group` tells the
// caller which group to watch when it outlived the run.
Waited run_guarded(RunContext& run, UpdateProcess& state, const fs::path& tool, const fs::path& wheel,
                   const UpdateRunOptions& options, int lock_fd, pid_t& group) {
    if (options.before_run) {
        QL_TRY(options.before_run());
    }
    // Has to come before the spawn: it may rename a previous runtime back into place, which must
    // not happen while the update is changing the same entries.
    QL_TRY(install::staged_update::reconcile_before_update(diagnostics::lumora_dir()));
    QL_TRY_ASSIGN_WITH(auto spawned, "spawn_update: {}", spawn_update(tool, wheel, state, lock_fd));
    // Set only once a child exists. After an earlier failure the caller still has -1, watches
    // nothing and lets go of the lock.
    group = spawned.group;

    backend::ReaderThreads readers;
    try {
        // The shared pointer keeps the lambda copyable while the pipe has a single owner; the
        // reader moves it out and closes it on return. The captured references stay valid because
        // every path from here joins the readers.
        readers.start([&run, &readers, pipe = std::make_shared<posix::UniqueFd>(std::move(spawned.stdout_pipe))] {
            reader_body(run, readers, std::move(*pipe), true);
        });
        readers.start([&run, &readers, pipe = std::make_shared<posix::UniqueFd>(std::move(spawned.stderr_pipe))] {
            reader_body(run, readers, std::move(*pipe), false);
        });
    } catch (const std::system_error& error) {
        // Nobody would drain the pipes: the update could block forever.
        may_fail(stop_update(state), "the run answers that its readers did not start whether or not the stop worked");
        // The first reader may already be running when the second fails to start, so it has to be
        // joined before its references go out of scope.
        finish_readers(readers, group, options.output_drain);
        return fail(fmt::format("Failed to start the update output readers: {}", error.what()));
    }
    if (options.after_spawn) options.after_spawn();
    auto waited = wait_for_exit(state, options);
    // A stop in progress escalates to SIGKILL on its own; give it that time
    // before the rest of the group is killed here.
    const auto drain = waited ? options.output_drain : options.output_drain + stop_polls * stop_poll_interval;
    finish_readers(readers, group, drain);
    return waited;
}

// Keeps the runtime launch lock until the group is gone, on a thread of its
// own so that the run can answer.
void release_when_group_gone(backend::RuntimeLaunchGuard guard, pid_t group) {
    log::error("Update process group {} outlived SIGKILL; keeping the runtime launch lock until it is gone", group);
    try {
        // The thread owns the guard and the group id and refers to nothing of the run, so it may
        // outlive run_update. It must be mutable because release() is called on the captured
        // guard.
        std::thread([guard = std::move(guard), group]() mutable {
            while (!group_gone(group)) std::this_thread::sleep_for(stop_poll_interval);
            guard.release();
        }).detach();
    } catch (const std::system_error&) {
        // Without a watcher the lock is held until the shell exits.
        static std::vector<backend::RuntimeLaunchGuard> kept;
        kept.push_back(std::move(guard));
    }
}

}  // namespace

std::optional<std::string> error_marker_text(std::string_view line) {
    if (!line.starts_with(error_marker)) return std::nullopt;
    const auto text = text::trim_ascii(line.substr(error_marker.size()));
    if (text.empty()) return std::nullopt;
    std::uint64_t count = 0;
    // Redacting comes before capping, since a cut could split a secret so that the redaction no
    // longer recognises it.
    return diagnostics::cap_recorded_text(diagnostics::redact_text(text, count));
}

Status signal_process_group(pid_t pgid, int signal) {
    // A negative pid addresses a whole group: 4711 becomes kill(-4711). Callers must pass a real
    // group id, because 0 would signal the shell's own group and 1 every process it may signal.
    if (::kill(-pgid, signal) == 0 || errno == ESRCH) return {};
    return fail(fmt::format("Could not signal update process group {}: {}", pgid, posix::errno_text(errno)));
}

// A snapshot that may be outdated as soon as the mutex is released; a mutex that cannot be locked
// counts as not running.
bool is_update_running(UpdateProcess& state) {
    try {
        std::lock_guard lock(state.mutex);
        return state.child.has_value();
    } catch (const std::system_error&) {
        return false;
    }
}

// Copies the attempt under the lock and records it after unlocking. The attempt stays in the
// state, and with none there nothing is recorded.
void record_update_intentional_stop(UpdateProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics) {
    std::optional<diagnostics::AttemptLog> attempt;
    try {
        std::lock_guard lock(state.mutex);
        attempt = state.current_attempt;
    } catch (const std::system_error&) {
        return;
    }
    if (attempt) diagnostics::finish_attempt(diagnostics, *attempt, std::nullopt, true, "intentional_stop");
}

// run_update calls this after finish_attempt on each of its returns that follow the attempt's
// start, so a later intentional stop finds nothing to mark.
void clear_current_attempt(UpdateProcess& state) {
    try {
        std::lock_guard lock(state.mutex);
        state.current_attempt.reset();
    } catch (const std::system_error&) {
    }
}

Status stop_update(UpdateProcess& state) {
    // From here this function owns the child and is the one to reap it. An empty slot is success:
    // there is nothing to stop.
    std::optional<posix::Child> child = backend::take_child_to_stop(state);
    if (!child) return {};
    const pid_t group = child->pid();
    log::info("Stopping update process group (pid {})", group);
    QL_TRY(signal_process_group(group, SIGTERM));

    // The leader may have been reaped already, and its pid must not be waited for a second time.
    bool reaped = child->status().has_value();
    for (int i = 0; i < stop_polls; ++i) {
        if (!reaped) {
            auto status = child->try_wait();
            if (!status) {
                log::warn("Could not poll update leader: {}", status.error());
            } else if (*status) {
                log::info("Update leader exited with status: {}", text::debug_quoted((*status)->to_string()));
                reaped = true;
            }
        }
        // The leader counts as gone only once reaped; the rest of the group
        // must be gone too.
        if (reaped && group_gone(group)) {
            log::info("Update process group stopped gracefully");
            return {};
        }
        std::this_thread::sleep_for(stop_poll_interval);
    }
    log::warn("Update process group did not exit gracefully, force killing");
    QL_TRY(signal_process_group(group, SIGKILL));
    // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here; it keeps the
    // leader from staying behind as a zombie.
    if (!reaped)
        may_fail(child->wait(), "a leader that cannot be waited for is not ours to reap; the group is watched below");
    for (int i = 0; i < stop_polls; ++i) {
        if (group_gone(group)) {
            log::info("Update process group force stopped");
            return {};
        }
        std::this_thread::sleep_for(stop_poll_interval);
    }
    log::error("Update process group {} is still running after SIGKILL", group);
    return fail(fmt::format("Update process group {} is still running after SIGKILL", group));
}

UpdateStatus run_update(const platform::AppHandle& app, UpdateProcess& state,
                        diagnostics::DiagnosticsSnapshot& diagnostics, std::optional<std::string> repair_group_id,
                        const UpdateRunOptions& options) {
    const bool in_repair = repair_group_id.has_value();
    // Checked before an attempt begins, so a run refused because of quitting leaves no history
    // entry. spawn_update checks again under the lock, as the slot may close in the meantime.
    if (backend::child_slot_closed(state)) return fail(UpdateErrorKind::Quitting, std::string(backend::quitting_text));
    const auto attempt = in_repair ? diagnostics::begin_repair_child(diagnostics, *repair_group_id, "update")
                                   : diagnostics::begin_attempt(diagnostics, "update");
    {
        // Published so that record_update_intentional_stop can reach this attempt while the run is
        // blocked.
        std::lock_guard lock(state.mutex);
        state.current_attempt = attempt;
    }
    // For failures before the lock is tried: the attempt is finished and cleared, and the caller
    // gets the error without a page event.
    auto early_end = [&](std::string error) -> UpdateStatus {
        diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, error);
        clear_current_attempt(state);
        return fail(std::move(error));
    };

    auto wheel = options.wheel ? Result<fs::path>(*options.wheel) : install::bundled_backend_wheel(app);
    if (!wheel) return early_end(wheel.error());
    const auto tool = backend::find_morvane_binary();
    if (!tool) return early_end(std::string(tool_not_found_text));

    const auto tool_text = text::debug_quoted(tool->string());
    log::info("[update] Starting backend update via {}", tool_text);
    diagnostics::append_phase_line(attempt.writer, "meta", fmt::format("Starting backend update via {}", tool_text));
    RunContext run(app, diagnostics, attempt, in_repair ? "repair-progress" : "update-progress");
    emit_progress(run, "Starting backend update...");

    // Only a placeholder; both branches below replace it.
    Waited waited = fail(std::string());
    {
        // The guard lives in this inner block, so the lock is released, or handed to the watcher,
        // before the outcome is recorded and announced to the page.
        auto guard = backend::acquire_lumora_runtime_guard_for_run(backend::runtime_lock_dir());
        if (!guard) {
            waited = std::unexpected(lock_refusal(guard.error()));
        } else {
            pid_t group = -1;
            waited = run_guarded(run, state, *tool, *wheel, options, guard->fd(), group);
            // The lock stays held while anything of the update may still
            // change the install.
            if (group > 0 && !group_gone(group)) release_when_group_gone(std::move(*guard), group);
        }
    }

    std::optional<std::string> last_error;
    try {
        std::lock_guard lock(run.last_error.mutex);
        last_error = run.last_error.text;
    } catch (const std::system_error&) {
    }

    if (waited) {
        const auto& [status, stop_flag] = *waited;
        const auto status_text = status.to_string();
        // Tested before the stop flag: an update that still exits with 0 is complete even if a
        // stop was requested. An exit without a code does not equal 0.
        if (status.code() == 0) {
            diagnostics::finish_attempt(diagnostics, attempt, status_text, false, std::nullopt);
            clear_current_attempt(state);
            log::info("[update] Backend update complete");
            if (!in_repair) app.emit("update-complete", platform::Json());
            return {};
        }
        if (stop_flag) {
            diagnostics::finish_attempt(diagnostics, attempt, status_text, true, std::string(update_stopped_text));
            clear_current_attempt(state);
            log::info("[update] Update stopped intentionally");
            return fail(UpdateErrorKind::Stopped, std::string(update_stopped_text));
        }
        // The tool's own error wins: exit code 1 after "[TAURI:ERROR] disk full" gives "disk
        // full", without such a line "Update exited with code 1". An exit that has no code shows
        // as -1.
        auto message = last_error ? *last_error : fmt::format("Update exited with code {}", status.code().value_or(-1));
        diagnostics::finish_attempt(diagnostics, attempt, status_text, false, message);
        clear_current_attempt(state);
        log::error("[update] {}", message);
        if (!in_repair) app.emit("update-failed", platform::Json(message));
        const auto kind = tool_says_already_running(message) ? UpdateErrorKind::AlreadyRunning : UpdateErrorKind::Other;
        return fail(kind, std::move(message));
    }
    // Reached without an exit status: the lock was refused, a step before or at the spawn failed,
    // the readers did not start, or the wait ended in a stop, a timeout or an error.
    const auto& error = waited.error().text;
    if (waited.error().kind == UpdateErrorKind::Stopped) {
        diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, true, error);
        clear_current_attempt(state);
        log::info("[update] Update stopped intentionally");
        return std::unexpected(waited.error());
    }
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, error);
    clear_current_attempt(state);
    log::error("[update] {}", error);
    // A repair gets the failure only as the return value; its page events are limited to
    // "repair-progress".
    if (!in_repair) app.emit("update-failed", platform::Json(error));
    return std::unexpected(waited.error());
}

}  // namespace quon_lumora::install::update
