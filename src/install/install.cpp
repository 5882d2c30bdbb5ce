/*
 * Runs the bundled install script as a child process and turns its output and exit into events,
 * run history and a result. run_installer takes the runtime lock, begins an attempt, finds script
 * and wheel, and spawns the child into the shared InstallProcess. Two reader threads then handle
 * its output lines while watch_installer waits for the exit, and installer_outcome records how it
 * ended. InstallProcess, guarded by its mutex, is where stop requests, elevation handling and the
 * run meet. Repair mode uses the same path with fewer events.
 */
#include "install/install.hpp"

#include "backend/line_reader.hpp"
#include "backend/managed_cli.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "diagnostics/backend_home.hpp"
#include "platform/framework/resource_folders.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace quon_lumora::install {

namespace fs = std::filesystem;
using install::install_watchdog::ProgressWatch;

namespace {

// 50 polls of 100 ms give the installer 5 seconds after SIGTERM. The same product sets the grace
// in installer_spawn_options and lengthens the reader drain in watch_installer, so a change here
// moves all three.
constexpr int stop_polls = 50;
constexpr auto stop_poll_interval = std::chrono::milliseconds(100);
constexpr std::size_t read_buffer_bytes = 8192;

// For the log: items are quoted and joined with ", " inside brackets; an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += text::debug_quoted(items[i]);
    }
    return out + "]";
}

// Needs no check of the mode, since the progress event has a name in both.
void report_progress(const platform::AppHandle& app, EventMode mode, const std::string& text) {
    log::info("[install] {}", text);
    app.emit(event_names(mode).progress, platform::Json(text));
}

}  // namespace

// Repair has names for progress and elevation only. The other four are empty, so code that sends
// them must look at the mode first. The tables are static, so the references stay valid.
const EventNames& event_names(EventMode mode) {
    static const EventNames install{"install-progress",        "install-needs-elevation", "install-step",
                                    "install-progress-detail", "install-complete",        "install-failed"};
    static const EventNames repair{"repair-progress", "repair-needs-elevation", "", "", "", ""};
    return mode == EventMode::Install ? install : repair;
}

// ---------------------------------------------------------------------------
// State operations

Status stop_install(InstallProcess& state) {
    // The child is held here as a value, so this function keeps no lock on the state during the
    // seconds of polling below. Without a child there is nothing to stop, and that counts as
    // success.
    std::optional<posix::Child> child = backend::take_child_to_stop(state);
    if (!child) return {};
    log::info("Stopping installer process group (pid {})", child->pid());
    (void)child->signal_group(SIGTERM);
    for (int i = 0; i < stop_polls; ++i) {
        auto status = child->try_wait();
        // When the status cannot be read there is no point in waiting on; the force kill below
        // takes over.
        if (!status) break;
        if (*status) {
            log::info("Installer exited gracefully with status: {}", (*status)->to_string());
            return {};
        }
        std::this_thread::sleep_for(stop_poll_interval);
    }
    log::warn("Installer did not exit gracefully, force killing");
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    log::info("Installer process group force stopped");
    return {};
}

bool is_install_running(InstallProcess& state) {
    std::lock_guard lock(state.mutex);
    return state.child.has_value();
}

void record_install_intentional_stop(InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics) {
    std::optional<diagnostics::AttemptLog> attempt;
    {
        // Copied under the lock and finished after it is released, so the history is not written
        // with the state's mutex held. The attempt stays in the state, unlike in
        // record_pending_elevation_canceled.
        std::lock_guard lock(state.mutex);
        attempt = state.current_attempt;
    }
    if (attempt) diagnostics::finish_attempt(diagnostics, *attempt, std::nullopt, true, "intentional_stop");
}

bool record_pending_elevation_canceled(InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics) {
    std::optional<diagnostics::AttemptLog> attempt;
    {
        std::lock_guard lock(state.mutex);
        attempt = std::move(state.current_attempt);
        // A moved-from optional still counts as holding a value; without the reset a second cancel
        // would finish an emptied attempt. With it, that call returns false.
        state.current_attempt.reset();
    }
    if (!attempt) return false;
    diagnostics::finish_attempt(diagnostics, *attempt, std::nullopt, true, "elevation_canceled");
    if (attempt->repair_group_id)
        diagnostics::finish_repair_group(diagnostics, *attempt->repair_group_id, "canceled", "elevation_canceled");
    return true;
}

// Hands out the repair group once: the attempt is dropped with it, so a second call gets nothing.
// An attempt that belongs to no group is left in place.
std::optional<std::string> take_pending_repair_group_for_resume(InstallProcess& state) {
    std::lock_guard lock(state.mutex);
    if (!state.current_attempt || !state.current_attempt->repair_group_id) return std::nullopt;
    auto group = *state.current_attempt->repair_group_id;
    state.current_attempt.reset();
    return group;
}

// Clears whatever attempt is there, whichever run began it; a run that ends uses clear_own_attempt
// instead.
void clear_current_attempt(InstallProcess& state) {
    std::lock_guard lock(state.mutex);
    state.current_attempt.reset();
}

namespace {

// Clears the current attempt only while it is still this run's, so a run
// never drops the record of another.
void clear_own_attempt(InstallProcess& state, const diagnostics::AttemptLog& attempt) {
    // Example: run A ends late while the state already holds attempt B. The ids differ, so B
    // stays. Test and reset share one lock, so the attempt cannot change between them.
    std::lock_guard lock(state.mutex);
    if (state.current_attempt && state.current_attempt->attempt_id == attempt.attempt_id) state.current_attempt.reset();
}

}  // namespace

// ---------------------------------------------------------------------------
// Resources

Result<fs::path> find_backend_wheel_in(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    const auto missing = [&] {
        return fmt::format("No backend wheel in {}: the folder must hold exactly one morvane-*.whl.", dir.string());
    };
    // A missing folder gets the same message as an empty one; any other error is reported with the
    // system's reason.
    if (error == std::errc::no_such_file_or_directory) return fail(missing());
    if (error) return fail(fmt::format("Cannot read {}: {}", dir.string(), error.message()));
    std::vector<fs::path> found;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code kind_error;
        if (!fs::is_regular_file(it->path(), kind_error)) continue;
        auto name = it->path().filename().string();
        // A name that is not valid UTF-8 is passed over and does not count towards the single
        // wheel.
        if (!utf8::is_valid(name)) continue;
        std::string lowered = name;
        // Only ASCII letters are lowered, and only for the comparison: "Morvane-1.0.WHL" matches,
        // and the path returned keeps its own spelling.
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered.starts_with("morvane-") && lowered.ends_with(".whl")) found.push_back(it->path());
    }
    if (found.empty()) return fail(missing());
    // Directory order is unspecified, so taking the first of several could install a different
    // wheel from one machine to the next.
    if (found.size() > 1)
        return fail(fmt::format("More than one backend wheel in {}: the folder must hold exactly one morvane-*.whl.",
                                dir.string()));
    log::info("Using bundled backend wheel at {}", found.front().string());
    return found.front();
}

Result<fs::path> bundled_backend_wheel(const platform::AppHandle& app) {
    QL_TRY_ASSIGN_WITH(auto dir, "Failed to resolve bundled backend wheel directory: {}",
                       platform::resolve_resource(app.paths(), "backend-wheel"));
    auto wheel = find_backend_wheel_in(dir);
    // Adds where the resource folders come from to the error, so the text shows which location was
    // searched.
    if (!wheel)
        return fail(fmt::format("{} {}", wheel.error(),
                                platform::resource_origin_text(platform::current_resource_folders(app.paths()))));
    return wheel;
}

// ---------------------------------------------------------------------------
// Events

void emit_complete(const platform::AppHandle& app) {
    log::info("[install] Installation complete");
    // The same name as in the Install table of event_names. Repair has no such event, so
    // installer_outcome calls this and emit_failed in Install mode only.
    app.emit("install-complete", platform::Json(nullptr));
}

void emit_failed(const platform::AppHandle& app, const std::string& message) {
    log::error("[install] FAILED: {}", message);
    app.emit("install-failed", platform::Json(message));
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// What the reader threads and the waiting thread share for one run. It holds references, so the
// objects behind them must outlive the readers; run_installer keeps them as locals or parameters,
// and watch_installer joins the readers before it returns.
struct RunContext {
    RunContext(const platform::AppHandle& app, InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics,
               const diagnostics::AttemptLog& attempt, ProgressWatch& watch, InstallFailureContext& failure,
               EventMode mode)
        : app(app),
          state(state),
          diagnostics(diagnostics),
          attempt(attempt),
          watch(watch),
          failure(failure),
          mode(mode) {}

    const platform::AppHandle& app;
    InstallProcess& state;
    diagnostics::DiagnosticsSnapshot& diagnostics;
    const diagnostics::AttemptLog& attempt;
    ProgressWatch& watch;
    InstallFailureContext& failure;
    EventMode mode;
};

void ordinary_line(RunContext& run, std::string_view tag, const std::string& line) {
    log::info("[install][{}] {}", tag, line);
    run.app.emit(event_names(run.mode).progress, platform::Json(line));
}

// What both readers do first with a line: the phase log, the progress
// watch and the failure evidence. True when the line was consumed there.
bool consumed_line(RunContext& run, InstallOutputStream stream, const std::string& line) {
    const std::string_view tag = stream == InstallOutputStream::Stdout ? "stdout" : "stderr";
    // Comes before any decision, so the phase log also holds the lines that are consumed below and
    // never reach the progress event.
    diagnostics::append_phase_line(run.attempt.writer, tag, line);
    bool consumed = install::install_watchdog::note_progress(run.watch, line);
    // The watch has the first say: a line it takes is not offered to the failure evidence.
    if (!consumed) {
        // Both readers add to the same evidence from their own threads.
        std::lock_guard lock(run.failure.mutex);
        consumed = stream == InstallOutputStream::Stdout ? run.failure.observe_stdout(line)
                                                         : run.failure.observe_stderr(line);
    }
    if (consumed) log::info("[install][{}] {}", tag, line);
    return consumed;
}

void handle_stdout_line(RunContext& run, const std::string& line) {
    if (consumed_line(run, InstallOutputStream::Stdout, line)) return;
    const auto& events = event_names(run.mode);
    if (auto names = marker_text(line, "[TAURI:NEED_SUDO] ")) {
        // The names are kept in the state because they matter only at the end, when
        // installer_outcome sees exit code 2. A later marker replaces the list, it does not add to
        // it.
        auto packages = split_space(*names);
        {
            std::lock_guard lock(run.state.mutex);
            run.state.packages_needing_elevation = packages;
        }
        diagnostics::record_elevation_packages(run.diagnostics, run.attempt, packages);
    } else if (auto step = marker_text(line, "[TAURI:STEP] ")) {
        diagnostics::record_step(run.diagnostics, run.attempt, *step);
        // Repair has no step event, so the whole line, marker included, goes out as progress. The
        // return keeps ordinary_line from sending it a second time.
        if (run.mode == EventMode::Repair) {
            log::info("[install][stdout] {}", line);
            run.app.emit(events.progress, platform::Json(line));
            return;
        }
        run.app.emit(events.step, platform::Json(std::string(*step)));
    } else if (auto detail = marker_text(line, "[TAURI:PROGRESS] ")) {
        diagnostics::record_progress(run.diagnostics, run.attempt, *detail);
        // Unlike a step, the text goes out without its marker: "[TAURI:PROGRESS] 40%" is sent as
        // "40%".
        if (run.mode == EventMode::Repair) {
            log::info("[install][stdout] {}", line);
            run.app.emit(events.progress, platform::Json(std::string(*detail)));
            return;
        }
        run.app.emit(events.detail, platform::Json(std::string(*detail)));
    } else if (auto note = marker_text(line, "[TAURI:DIAG] ")) {
        diagnostics::record_diag_marker(run.diagnostics, run.attempt, *note);
    }
    // Lines without a marker end here, and so do elevation and diagnostic markers. In Install mode
    // step and progress lines come here too: the bare text went out on its own event, and the full
    // line follows on the progress event.
    ordinary_line(run, "stdout", line);
}

// Markers are not looked for on stderr; what consumed_line leaves is logged as a warning and shown
// as progress.
void handle_stderr_line(RunContext& run, const std::string& line) {
    if (consumed_line(run, InstallOutputStream::Stderr, line)) return;
    log::warn("[install][stderr] {}", line);
    run.app.emit(event_names(run.mode).progress, platform::Json(line));
}

// One reader: its pipe's lines, then the end.
void reader_body(RunContext& run, const backend::ReaderThreads& readers, posix::UniqueFd pipe,
                 InstallOutputStream stream) {
    const bool is_stdout = stream == InstallOutputStream::Stdout;
    // An exception that escapes a thread's function terminates the program, so a failed reader
    // ends with a warning and the run goes on.
    try {
        auto error = backend::read_decoded_lines(
            pipe.get(), readers.abandon_flag(),
            [&](std::string&& line) {
                if (is_stdout) handle_stdout_line(run, line);
                else handle_stderr_line(run, line);
            },
            read_buffer_bytes);
        if (error) log::warn("[install] Error reading {}: {}", is_stdout ? "stdout" : "stderr", *error);
    } catch (const std::exception& error) {
        log::warn("[install] Output reader failed: {}", error.what());
    }
}

// Joins the readers. They normally end with the installer's pipes; a
// process it left behind may hold them open, so the wait is bounded: then
// the rest of the installer's group is killed, and a reader still waiting
// after that (a process that left the group) is told to stop.
void finish_readers(backend::ReaderThreads& readers, pid_t group, std::chrono::milliseconds drain) {
    if (!readers.wait(drain)) {
        log::warn("[install] Installer output still open {} ms after it ended; stopping what is left of its group",
                  drain.count());
        // A negative pid addresses the whole group. With a group of 0 the call would hit this
        // process's own group, hence the test.
        if (group > 0) (void)::kill(-group, SIGKILL);
        if (!readers.wait(drain)) {
            log::warn("[install] Installer output still open; no longer reading it");
            // Without this the join below could wait for as long as the leftover process keeps the
            // pipe open. With a drain of 2 seconds, this point is reached after about 4.
            readers.abandon();
        }
    }
    readers.join();
}

std::string exit_status_text(const posix::ExitStatus& status) { return status.to_string(); }

// The installer's command: the bundled script under bash in the backend's
// working directory, handed the runtime launch lock, with the backend
// version and wheel this build installs.
posix::SpawnOptions installer_spawn_options(const fs::path& script, const fs::path& wheel, const fs::path& cwd,
                                            int lock_fd) {
    posix::SpawnOptions command;
    command.program = "bash";
    command.args = {script.string(), "--tauri"};
    command.cwd = cwd;
    // Starts from this process's environment; apart from the two variables removed and the three
    // set below, the script sees it unchanged.
    command.env = posix::Environment::current();
    command.env->remove("MORVANE_LUMORA_HOME");
    command.env->remove("LUMORA_HOME");
    command.env->set("MORVANE_DESKTOP_BACKEND_VERSION", std::string(desktop_backend_version));
    command.env->set("VIRETH_BACKEND_WHEEL", wheel.string());
    command.env->set("_MORVANE_LUMORA_RUNTIME_GATE_HANDOFF", "1");
    command.inherited_fds = {lock_fd};
    command.stdin_mode = posix::Stdio::Inherit;
    // With both streams piped, both need a reader: a pipe that fills up blocks the installer on
    // its next write.
    command.stdout_mode = posix::Stdio::Pipe;
    command.stderr_mode = posix::Stdio::Pipe;
    // Gives the script and what it starts a group of their own, so the group signals in
    // stop_install and finish_readers reach them and not this process.
    command.new_process_group = true;
    command.killed_on_forced_exit = true;
    // It holds the runtime lock, so it must not outlive this process,
    // however that ends; it gets the grace a stop gives it.
    command.group_ends_with_this_process = stop_polls * stop_poll_interval;
    return command;
}

// A spawned installer's pipes and process group; the child itself is in
// the state.
// Under the state's lock, so no second installer can be recorded meanwhile:
// resets the run's flags and records the spawned child.
Result<backend::SpawnedChild> spawn_installer(InstallProcess& state, const InstallRunOptions& options,
                                              const fs::path& script, const fs::path& wheel, int lock_fd) {
    std::lock_guard lock(state.mutex);
    // run_installer asked the same before it took the lock and looked up the files; the answer may
    // have changed since. Both tests come before the resets, so a refused start leaves the flags
    // of a running installer alone.
    if (state.closed) return fail(std::string(backend::quitting_text));
    if (state.child) return fail(std::string(install_already_running_text));
    state.stop_requested = false;
    state.packages_needing_elevation.clear();
    // Resolved before the spawn, so a folder that cannot be used fails the run while no process
    // exists yet.
    QL_TRY_ASSIGN(const auto cwd,
                  backend::working_dir_under(options.home ? options.home : diagnostics::home_dir(), {}, true));
    QL_TRY_ASSIGN_WITH(auto child, "Failed to spawn install script: {}",
                       posix::spawn(installer_spawn_options(script, wheel, cwd, lock_fd)));
    return backend::record_spawned_child(state, std::move(child));
}

// Reads both pipes and waits for the installer's exit under the progress
// watch; answers the exit (status, stop flag) or why the wait ended without
// one. The readers have ended when it returns.
Result<backend::ChildExit, backend::ChildError> watch_installer(RunContext& run, backend::SpawnedChild spawned,
                                                                std::chrono::milliseconds output_drain) {
    InstallProcess& state = run.state;
    backend::ReaderThreads readers;
    std::optional<std::string> reader_error;
    try {
        // A lambda that is not mutable sees its captures as const; going through the shared_ptr
        // lets it still move the descriptor out. That works once, so each of these functions may
        // run only once.
        readers.start([&run, &readers, pipe = std::make_shared<posix::UniqueFd>(std::move(spawned.stdout_pipe))] {
            reader_body(run, readers, std::move(*pipe), InstallOutputStream::Stdout);
        });
        readers.start([&run, &readers, pipe = std::make_shared<posix::UniqueFd>(std::move(spawned.stderr_pipe))] {
            reader_body(run, readers, std::move(*pipe), InstallOutputStream::Stderr);
        });
    } catch (const std::system_error& error) {
        // The first reader may already be running when the second fails to start; finish_readers
        // below ends it like any other.
        reader_error = fmt::format("Failed to start the installer output readers: {}", error.what());
    }

    // Only a starting value; both branches below replace it.
    Result<backend::ChildExit, backend::ChildError> waited = fail(std::string());
    if (reader_error) {
        // Nobody would drain the pipes: the installer could block forever.
        (void)stop_install(state);
        waited = fail(*reader_error);
    } else {
        install::install_watchdog::WatchedInstaller installer;
        // The poll is how a stop made from another thread is noticed: check_child looks at the
        // shared state and can answer with the stopped text instead of an exit.
        installer.poll = [&state] {
            return backend::check_child(
                state, {installation_stopped_text, "Installer process disappeared unexpectedly.", "installer"});
        };
        installer.heartbeat = [&run](const std::string& text) { report_progress(run.app, run.mode, text); };
        installer.stop = [&state] { (void)stop_install(state); };
        waited = install::install_watchdog::wait_with_watchdog(run.watch, installer);
    }
    // A stop in progress escalates to SIGKILL on its own; give it that time
    // before the rest of the group is killed here.
    const auto drain = waited ? output_drain : output_drain + stop_polls * stop_poll_interval;
    finish_readers(readers, spawned.group, drain);
    return waited;
}

// How the run ended, recorded in the run history and sent as events.
InstallRunResult installer_outcome(RunContext& run, const Result<backend::ChildExit, backend::ChildError>& waited) {
    using Kind = InstallRunResult::Kind;
    const auto& app = run.app;
    auto& state = run.state;
    auto& diagnostics = run.diagnostics;
    const auto& attempt = run.attempt;
    const auto mode = run.mode;
    const auto& events = event_names(mode);
    if (!waited) {
        const auto& error = waited.error().text;
        // A stop is recorded as intentional and sends no failed event, even in Install mode.
        if (waited.error().kind == backend::ChildErrorKind::Stopped) {
            diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, true, error);
            clear_own_attempt(state, attempt);
            log::info("[install] Installation stopped intentionally");
            return {Kind::Stopped, error, {}};
        }
        diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, error);
        clear_own_attempt(state, attempt);
        if (mode == EventMode::Install) emit_failed(app, error);
        return {Kind::Failed, error, {}};
    }

    const auto& [status, stop_flag] = *waited;
    // A status without an exit code, such as death by a signal, becomes -1, so it can pass neither
    // for success nor for the elevation request.
    const int code = status.code().value_or(-1);
    const auto status_text = exit_status_text(status);
    if (code == 0) {
        diagnostics::finish_attempt(diagnostics, attempt, status_text, false, std::nullopt);
        clear_own_attempt(state, attempt);
        if (mode == EventMode::Install) emit_complete(app);
        return {Kind::Success, {}, {}};
    }
    // Exit code 2 asks for elevation only when the script also named packages through its marker.
    // With an empty list it is handled below as an ordinary failure.
    if (code == 2) {
        std::vector<std::string> packages;
        {
            std::lock_guard lock(state.mutex);
            packages = state.packages_needing_elevation;
        }
        if (!packages.empty()) {
            diagnostics::record_elevation_packages(diagnostics, attempt, packages);
            diagnostics::finish_attempt(diagnostics, attempt, status_text, stop_flag, "needs_elevation");
            log::info("[install] Needs elevation for packages: {}", debug_list(packages));
            platform::Json names = platform::Json::array();
            for (const auto& name : packages) names.push_back(name);
            app.emit(events.needs_elevation, names);
            // The attempt stays in the state here, while the other outcomes clear it:
            // take_pending_repair_group_for_resume or record_pending_elevation_canceled picks it
            // up once the user has decided.
            return {Kind::NeedsElevation, std::string(needs_elevation_text), std::move(packages)};
        }
    }
    std::string message;
    {
        std::lock_guard lock(run.failure.mutex);
        // Builds the text from the exit code and the evidence the readers gathered; they have been
        // joined by now, so no line can still arrive.
        message = run.failure.failure_message(code);
    }
    diagnostics::finish_attempt(diagnostics, attempt, status_text, stop_flag, message);
    clear_own_attempt(state, attempt);
    if (mode == EventMode::Install) emit_failed(app, message);
    return {Kind::Failed, std::move(message), {}};
}

}  // namespace

// ---------------------------------------------------------------------------
// The run

InstallStatus InstallRunResult::to_status() const {
    // A stopped run and a failed one both become a plain error with their message; callers that
    // must tell them apart need the InstallRunResult itself.
    if (kind == Kind::Success) return {};
    if (kind == Kind::NeedsElevation) return fail(InstallErrorKind::NeedsElevation, message);
    return fail(message);
}

bool is_needs_elevation(const InstallStatus& answer) {
    return !answer && answer.error().kind == InstallErrorKind::NeedsElevation;
}

InstallRunResult run_installer(const platform::AppHandle& app, InstallProcess& state,
                               diagnostics::DiagnosticsSnapshot& diagnostics, EventMode mode,
                               std::optional<std::string> repair_group_id, const InstallRunOptions& options) {
    using Kind = InstallRunResult::Kind;
    // A second run while one is in progress is refused before it begins an
    // attempt, so the running attempt keeps its record and its place as the
    // attempt quit handling marks.
    if (is_install_running(state)) return {Kind::Failed, std::string(install_already_running_text), {}};
    // Once the slot is closed for quitting no run may begin. Asked before the lock is taken, so a
    // run refused here does not hold it even briefly.
    if (backend::child_slot_closed(state)) return {Kind::Failed, std::string(backend::quitting_text), {}};
    // Held for the whole run and inherited by the installer: no launch,
    // update or second installer of any process changes the install beside it.
    const auto lock_dir = options.home ? *options.home / ".morvane" / "lumora" : backend::runtime_lock_dir();
    auto guard = backend::acquire_lumora_runtime_guard_for_run(lock_dir);
    if (!guard) {
        // A busy lock has two causes with different advice: a run inside this process, or another
        // process at work on the install.
        if (guard.error().kind == backend::RuntimeLockErrorKind::Busy)
            return {Kind::Failed,
                    backend::runtime_lock_held_here() ? std::string(install_already_running_text)
                                                      : backend::install_changed_elsewhere_message(lock_dir),
                    {}};
        return {Kind::Failed, std::move(guard.error().text), {}};
    }
    // Runs with the lock held but before an attempt begins, so a refusal here leaves no entry in
    // the run history.
    if (options.before_run) {
        if (auto ready = options.before_run(); !ready) return {Kind::Failed, ready.error(), {}};
    }

    const auto attempt = repair_group_id ? diagnostics::begin_repair_child(diagnostics, *repair_group_id, "install")
                                         : diagnostics::begin_attempt(diagnostics, "install");
    {
        // From here on the stop and elevation functions can find the attempt. Each way out below
        // clears it again, apart from a request for elevation.
        std::lock_guard lock(state.mutex);
        state.current_attempt = attempt;
    }
    report_progress(app, mode, "Starting installation...");

    // For failures before there is a child to watch. The history gets the error with the step in
    // front, such as "spawn_install_script: ...", while the caller gets the error alone. No failed
    // event is sent from here.
    auto early_failure = [&](std::string_view step, std::string error) -> InstallRunResult {
        diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, fmt::format("{}: {}", step, error));
        clear_own_attempt(state, attempt);
        return {Kind::Failed, std::move(error), {}};
    };

    auto script = platform::resolve_resource(app.paths(), "install.sh");
    if (!script)
        return early_failure("resolve_install_script",
                             fmt::format("Failed to resolve bundled {}: {}", "install.sh", script.error()));
    log::info("Production: using bundled script at {}", script->string());
    diagnostics::append_phase_line(attempt.writer, "meta", fmt::format("Using script: {}", script->string()));
    report_progress(app, mode, fmt::format("Using script: {}", script->string()));

    auto wheel = bundled_backend_wheel(app);
    if (!wheel) return early_failure("bundled_backend_wheel", wheel.error());
    diagnostics::append_phase_line(attempt.writer, "meta", fmt::format("Using backend wheel: {}", wheel->string()));

    // The child inherits the guard's descriptor, so the guard must still be alive here; as a local
    // it lasts until the run returns.
    auto spawned = spawn_installer(state, options, *script, *wheel, guard->fd());
    if (!spawned) return early_failure("spawn_install_script", spawned.error());

    // Watch, evidence and context are locals that the reader threads use by reference. This holds
    // because watch_installer returns only after joining them.
    ProgressWatch watch(options.watch);
    InstallFailureContext failure;
    RunContext run(app, state, diagnostics, attempt, watch, failure, mode);
    auto waited = watch_installer(run, std::move(*spawned), options.output_drain);
    return installer_outcome(run, waited);
}

InstallStatus run_install_with_event_mode(const platform::AppHandle& app, InstallProcess& state,
                                          diagnostics::DiagnosticsSnapshot& diagnostics, EventMode mode,
                                          std::optional<std::string> repair_group_id,
                                          const InstallRunOptions& options) {
    return run_installer(app, state, diagnostics, mode, std::move(repair_group_id), options).to_status();
}

}  // namespace quon_lumora::install
