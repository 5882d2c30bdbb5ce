#include "supervision/launch.hpp"
#include "base/text.hpp"

#include "base/utf8.hpp"

#include "backend/managed_cli.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "diagnostics/phase_log.hpp"
#include "diagnostics/state.hpp"
#include "native_files/native_intents.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "supervision/timings.hpp"

#include <mutex>
#include <thread>

namespace quon_lumora::supervision {

namespace owner = ownership::desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using platform::Json;

namespace {

Status start_thread_with(const ThreadStarter& starter, const std::string& name, platform::Task body) {
    if (starter) return starter(name, std::move(body));
    return platform::start_named_thread(name, std::move(body));
}

// The failure of a step after the lock was taken: recorded, then answered.
std::string fail_step(const LaunchEnvironment& env, std::uint16_t port, std::optional<std::uint64_t> generation,
                      std::string_view step, std::string message) {
    if (env.diagnostics) diagnostics::record_backend_start_failure(*env.diagnostics, port, generation, step, message);
    return message;
}

// Takes the launch's child back out of the record and stops it: its threads
// could not all be started, so nobody would read or watch it.
void abandon_launch(const LaunchEnvironment& env, std::uint64_t generation) {
    std::optional<backend::OwnedBackendHandle::Spawned> taken;
    {
        std::lock_guard lock(env.backend->mutex);
        if (env.backend->generation != generation || !env.backend->handle) return;
        if (env.backend->handle->as_spawned() == nullptr) return;
        env.backend->stop_requested = true;
        taken = take_spawned_for_stop(*env.backend);
    }
    stop_taken_spawned(*env.backend, std::move(*taken), env.timings.stop);
}

// The backend's command, its start line and the owner identity it is
// started with. Nothing is recorded yet; a failure is recorded and answered.
struct BackendCommand {
    std::string start_line;
    posix::SpawnOptions spawn;
    owner::PendingBackendOwner pending_owner;
};

Result<BackendCommand> build_backend_command(const LaunchEnvironment& env, std::uint16_t port) {
    // 2-4. Tool, working directory, invocation.
    auto program = backend::find_morvane_binary();
    if (!program) {
        return fail(
            fail_step(env, port, std::nullopt, "resolve_backend_binary", std::string(backend_binary_not_found_text)));
    }
    auto working_dir = backend::managed_cli_working_dir();
    if (!working_dir) {
        return fail(
            fail_step(env, port, std::nullopt, "resolve_working_directory",
                      fmt::format("Failed to pick a working directory for the backend: {}", working_dir.error())));
    }
    const std::vector<std::string> args = {"lumora", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(port)};
    auto invocation = backend::resolve_managed_cli_invocation_with(*program, args);
    if (!invocation) return fail(fail_step(env, port, std::nullopt, "build_backend_command", invocation.error()));

    // 5-6. The start line and the command.
    const std::string start_line = render_start_line(invocation->program, invocation->args);
    posix::SpawnOptions command;
    command.program = invocation->program.string();
    command.args = invocation->args;

    // 7. A fresh owner identity.
    auto pending = owner::new_pending_owner();
    if (!pending) {
        return fail(fail_step(env, port, std::nullopt, "claim_backend_ownership",
                              fmt::format("Failed to claim ownership of the backend: {}", pending.error())));
    }

    // 8-13. Streams and environment.
    command.stdin_mode = posix::Stdio::Inherit;
    command.stdout_mode = posix::Stdio::Pipe;
    command.stderr_mode = posix::Stdio::Pipe;
    command.killed_on_forced_exit = true;
    if (auto applied = backend::apply_managed_cli_context_inner(command, *working_dir, backend::tool_home_overrides);
        !applied) {
        return fail(fail_step(env, port, std::nullopt, "managed_cli_context",
                              fmt::format("Failed to prepare the Vireth Lumora backend command: {}", applied.error())));
    }
    if (!command.env) command.env = posix::Environment::current();
    command.env->remove("_MORVANE_LUMORA_RUNTIME_GATE_HANDOFF");
    command.env->set("_MORVANE_LUMORA_RUNTIME_GATE_ACQUIRE", "1");
    if (env.lease_secret) {
        command.env->set("MORVANE_LUMORA_NATIVE_PATH_LEASE_SECRET",
                         encoding::base64_encode(std::span<const std::uint8_t>(*env.lease_secret),
                                                 encoding::Alphabet::UrlSafe, false));
    }
    owner::apply_owner_env(command, *pending);
    command.env->remove("MORVANE_LUMORA_HOME");
    command.env->remove("LUMORA_HOME");
    return BackendCommand{start_line, std::move(command), std::move(*pending)};
}

// What the locked spawn hands on to the threads that read and watch it.
struct SpawnedLaunch {
    std::uint64_t generation = 0;
    diagnostics::BackendLog backend_log;
    posix::UniqueFd stdout_pipe;
    posix::UniqueFd stderr_pipe;
};

// Under the record's lock: waits out a stop in progress, refuses a held
// backend or a live orphan (handed back in `orphan`, unanswered: naming its
// remedy takes loopback requests, made without the lock), resets the record
// for a new generation, spawns the child, writes its owner file and
// installs it in the record.
Result<SpawnedLaunch> spawn_under_record_lock(const LaunchEnvironment& env, std::uint16_t port,
                                              const posix::SpawnOptions& command, owner::PendingBackendOwner pending,
                                              std::optional<owner::LiveRecordedBackend>& orphan) {
    SpawnedLaunch launched;
    backend::BackendProcess& backend = *env.backend;
    std::unique_lock lock(backend.mutex);
    // A child still being stopped holds its port: the new one would fail
    // to bind and look like a crash.
    if (!backend.stop_finished.wait_for(lock, backend::start_waits_for_stop,
                                        [&] { return backend.stopping.empty() || backend.exiting; }))
        return fail(fail_step(env, port, std::nullopt, "wait_for_previous_stop",
                              std::string(backend::backend_still_stopping_text)));
    // The exit's clean-up marks the record before its stop: a child spawned
    // after that would outlive the process.
    if (backend.exiting) return fail(std::string(backend::quitting_text));
    // An install, update or repair of this process holds the install for
    // its whole run, also between its steps, when the lock is free: the
    // start is refused with the lock's own text, as during those steps.
    if (backend.tree_job) return fail(std::string(backend::runtime_lock_busy_text));
    if (backend.handle) return fail(std::string(backend::backend_already_running_text));
    // The owner file of a backend nobody here holds (an orphan of a
    // crashed run) is its only proof of ownership: never overwrite it.
    orphan = owner::live_recorded_backend();
    if (orphan) return fail(std::string());

    if (env.shutdown) env.shutdown->value.store(false, std::memory_order_release);
    const std::uint64_t generation = ++backend.generation;
    backend.reported_port.reset();
    backend.log_lines.clear();
    backend.stop_requested = false;
    backend.start_timed_out = false;
    backend.backend_log.reset();
    backend.adopted_watchdog_generation.reset();

    if (env.diagnostics) launched.backend_log = diagnostics::begin_backend_session(*env.diagnostics, port, generation);

    auto child = posix::spawn(command);
    if (!child) {
        return fail(fail_step(env, port, generation, "spawn_backend",
                              fmt::format("Failed to spawn backend: {}", child.error())));
    }
    const auto pid = static_cast<std::uint32_t>(child->pid());
    launched.stdout_pipe = std::move(child->stdout_pipe);
    launched.stderr_pipe = std::move(child->stderr_pipe);

    auto activated = owner::activate_owner(std::move(pending), port, generation, pid);
    if (!activated) {
        // The record's lock is held: the stop must not take it.
        stop_spawned_backend(std::move(*child), std::nullopt, pid, nullptr, env.timings.stop);
        launched.stdout_pipe.reset();
        launched.stderr_pipe.reset();
        return fail(fail_step(
            env, port, generation, "activate_backend_ownership",
            fmt::format("Failed to claim ownership of the backend, so it was stopped: {}", activated.error())));
    }

    backend::OwnedBackendHandle::Spawned spawned;
    spawned.owner = std::move(*activated);
    spawned.child = std::move(*child);
    spawned.generation = generation;
    spawned.pid = pid;
    backend.handle = backend::OwnedBackendHandle::spawned(std::move(spawned));
    backend.backend_log = launched.backend_log;
    launched.generation = generation;
    return launched;
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) { return text::debug_quoted(path.native()); }

std::string render_start_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += utf8::lossy(args[i]);
    }
    return fmt::format("Starting backend: {} {}", quoted_path(program), joined);
}

std::string start_timeout_message(const std::string& last_lines, std::chrono::seconds deadline) {
    if (last_lines.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
        return fmt::format(
            "The Vireth Lumora backend did not start within {} seconds and produced no output at all. It is still "
            "running but is not responding.",
            deadline.count());
    }
    return fmt::format("The Vireth Lumora backend did not start within {} seconds. Its last output was:\n{}",
                       deadline.count(), last_lines);
}

LaunchEnvironment launch_environment(const platform::AppHandle& app) {
    LaunchEnvironment env;
    env.backend = app.state<backend::BackendProcess>();
    env.shutdown = app.state<ShutdownFlag>();
    env.diagnostics = app.try_state<diagnostics::DiagnosticsSnapshot>();
    env.emit = [app](std::string_view event, const Json& payload) { app.emit(event, payload); };
    env.spawn_validation = [app](ValidationInputs inputs) {
        try {
            app.runtime().spawn_blocking_detached([inputs = std::move(inputs)] { validate_candidate_port(inputs); });
        } catch (const std::exception& error) {
            log::warn("Could not start the validation of backend port {}: {}", inputs.port, error.what());
        }
    };
    if (auto intake = app.try_state<native_files::native_intents::NativeIntakeState>())
        env.lease_secret = intake->lease_secret();
    env.timings = supervision_timings(app).launch;
    return env;
}

Result<std::uint64_t> start_backend(const platform::AppHandle& app, std::uint16_t port) {
    return start_backend(launch_environment(app), port);
}

Result<std::uint64_t> start_backend(const LaunchEnvironment& env, std::uint16_t port) {
    // Checked again under the record's lock before the spawn.
    if (backend::is_exiting(*env.backend)) return fail(std::string(backend::quitting_text));
    // 1. The runtime launch lock, held until both readers run.
    auto guard = backend::acquire_lumora_runtime_launch_guard();
    if (!guard) {
        // Another process's (an installer an earlier run left behind, say):
        // the refusal names it, so that it can be ended.
        if (guard.error().kind == backend::RuntimeLockErrorKind::Busy && !backend::runtime_lock_held_here())
            return fail(backend::runtime_lock_busy_elsewhere_message(backend::runtime_lock_dir()));
        return fail(guard.error().text);
    }

    // 2-13. The command.
    auto command = build_backend_command(env, port);
    QL_TRY(command);

    // 14-20. Under the record's lock: reset, session, spawn, owner file.
    std::optional<owner::LiveRecordedBackend> orphan;
    auto spawned = spawn_under_record_lock(env, port, command->spawn, std::move(command->pending_owner), orphan);
    if (orphan) {
        // Reopening is advised only where a new run could take it over.
        return fail(fail_step(env, port, std::nullopt, "live_orphan_backend", owner::live_orphan_text(*orphan)));
    }
    QL_TRY(spawned);
    const std::uint64_t generation = spawned->generation;
    const diagnostics::BackendLog backend_log = spawned->backend_log;
    posix::UniqueFd stdout_pipe = std::move(spawned->stdout_pipe);
    posix::UniqueFd stderr_pipe = std::move(spawned->stderr_pipe);
    const std::string& start_line = command->start_line;

    // 21-22. The start line; the deadline.
    log::info("{}", start_line);
    diagnostics::append_phase_line(backend_log.writer, "meta", start_line);
    const auto deadline = Clock::now() + env.timings.start_deadline;

    // 23-24. The start watchdog, then the readers.
    auto thread_failed = [&](std::string_view what, const std::string& error) -> std::string {
        abandon_launch(env, generation);
        return fail_step(env, port, generation, "start_backend_threads",
                         fmt::format("Failed to start the backend's {} thread, so it was stopped: {}", what, error));
    };

    StartWatchdogInputs watchdog;
    watchdog.backend = env.backend;
    watchdog.shutdown = env.shutdown;
    watchdog.backend_log = backend_log;
    watchdog.emit = env.emit;
    watchdog.generation = generation;
    watchdog.deadline = env.timings.start_deadline;
    watchdog.tick = env.timings.start_watchdog_tick;
    if (auto started = start_watchdog(watchdog, env.start_thread); !started) {
        return fail(thread_failed("start watchdog", started.error()));
    }

    auto reader = [&](posix::UniqueFd pipe, OutputStream stream) {
        ReaderInputs in;
        in.pipe = std::move(pipe);
        in.stream = stream;
        in.backend = env.backend;
        in.diagnostics = env.diagnostics;
        in.backend_log = backend_log;
        in.emit = env.emit;
        in.spawn_validation = env.spawn_validation;
        in.generation = generation;
        in.deadline = deadline;
        in.validation = env.timings.validation;
        in.exit_poll = env.timings.exit_poll;
        return in;
    };
    auto stdout_reader = std::make_shared<ReaderInputs>(reader(std::move(stdout_pipe), OutputStream::Stdout));
    if (auto started = start_thread_with(env.start_thread, "backend-stdout",
                                         [stdout_reader] { read_output_stream(std::move(*stdout_reader)); });
        !started) {
        return fail(thread_failed("stdout reader", started.error()));
    }
    auto stderr_reader = std::make_shared<ReaderInputs>(reader(std::move(stderr_pipe), OutputStream::Stderr));
    if (auto started = start_thread_with(env.start_thread, "backend-stderr",
                                         [stderr_reader] { read_output_stream(std::move(*stderr_reader)); });
        !started) {
        return fail(thread_failed("stderr reader", started.error()));
    }

    // 25. The guard goes with this scope.
    return generation;
}

void run_start_watchdog(const StartWatchdogInputs& in) {
    const auto started = Clock::now();
    backend::BackendProcess& backend = *in.backend;
    auto shutdown_set = [&] { return in.shutdown && in.shutdown->value.load(std::memory_order_acquire); };

    while (Clock::now() - started < in.deadline) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            in.tick, std::chrono::duration_cast<std::chrono::milliseconds>(in.deadline - (Clock::now() - started)) +
                         std::chrono::milliseconds(1)));
        if (shutdown_set()) return;
        std::lock_guard lock(backend.mutex);
        if (backend.generation != in.generation || !backend.handle || backend.reported_port) return;
    }

    std::string joined;
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != in.generation || backend.reported_port || !backend.handle) return;
        backend.start_timed_out = true;
        auto lines = backend.log_lines.lines();
        const std::size_t first = lines.size() > 20 ? lines.size() - 20 : 0;
        for (std::size_t i = first; i < lines.size(); ++i) {
            if (i > first) joined.push_back('\n');
            joined += lines[i];
        }
    }
    if (shutdown_set()) return;

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(in.deadline);
    const std::string message = start_timeout_message(joined, seconds);
    log::error("Backend start deadline exceeded after {}s", seconds.count());
    if (in.backend_log) diagnostics::append_phase_line(in.backend_log->writer, "error", message);
    if (in.emit) in.emit("server-start-timeout", Json(message));
}

Status start_watchdog(const StartWatchdogInputs& inputs, const ThreadStarter& start_thread) {
    return start_thread_with(start_thread, "backend-start", [inputs] { run_start_watchdog(inputs); });
}

}  // namespace quon_lumora::supervision
