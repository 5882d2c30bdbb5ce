/*
 * Carries out the application's commands on the managed backend and its install, handing failures
 * back as a Status text or a plain false. A launch and its health watchdog are tied by a
 * generation number, and the launch is undone when the watchdog cannot start. An install passes
 * through a fixed series: wait for the turn, refuse while a backend is held, claim the tree, sweep
 * the ports for a backend that blocks the change, then run the installer, which checks the tree
 * again first. The backend record is shared by these steps, and its mutex covers the log lines
 * read here.
 */
#include "supervision/server_control.hpp"

#include "backend/managed_cli.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "install/install.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "platform/framework/platform.hpp"
#include "supervision/health_watchdog.hpp"
#include "supervision/launch.hpp"
#include "supervision/system_packages.hpp"
#include "supervision/timings.hpp"

#include <algorithm>
#include <csignal>
#include <system_error>

namespace quon_lumora::supervision {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view main_window_only_text = "Native path commands are only available to the main window.";

}  // namespace

// Both commands take the same path; `which` changes nothing but the log lines. Success means that
// the launch and its watchdog both started, not that the backend already answers.
Status start_server_command(const platform::AppHandle& app, std::uint16_t port, StartCommand which) {
    const bool managed = which == StartCommand::StartManagedServer;
    if (managed) {
        log::info("start_managed_server command called with port {}", port);
    } else {
        log::info("start_server command called with port {}", port);
    }
    const auto started = Clock::now();
    // A failed launch returns its error here, so no watchdog is started for a generation that does
    // not exist.
    QL_TRY_ASSIGN(auto generation, supervision::start_backend(app, port));
    if (managed) {
        log::info("start_managed_server spawned generation={} in {}ms", generation,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }
    if (auto watching = supervision::spawn_health_watchdog(app, generation, false); !watching) {
        // An unwatched backend would never be declared dead: stop it.
        auto backend = app.state<backend::BackendProcess>();
        auto shutdown = app.state<ShutdownFlag>();
        auto diagnostics = app.try_state<diagnostics::DiagnosticsSnapshot>();
        // The generation goes along to name the launch this call made. The caller still gets a
        // failure afterwards, although the launch itself had worked.
        supervision::stop_watched_backend(*backend, *shutdown, diagnostics.get(), generation,
                                          supervision_timings(app).launch.stop);
        return fail(
            fmt::format("Failed to start the backend's health watchdog, so it was stopped: {}", watching.error()));
    }
    return {};
}

// Runs the tool with a help flag and reduces the outcome to yes or no. A missing program gives
// false without a log line; the later failures log their reason first.
bool check_install_status(std::chrono::milliseconds limit) {
    auto program = backend::find_morvane_binary();
    if (!program) return false;
    auto command = backend::build_managed_cli_command_async(*program, {"-h"});
    if (!command) {
        log::warn("Install check: cannot run the managed CLI for {}: {}", supervision::quoted_path(*program),
                  command.error());
        return false;
    }
    // With the three streams on the null device there is no pipe that could fill up and stall the
    // child, and a read from its input ends at once.
    command->stdin_mode = posix::Stdio::Null;
    command->stdout_mode = posix::Stdio::Null;
    command->stderr_mode = posix::Stdio::Null;
    command->short_call = true;
    if (auto applied = backend::apply_managed_cli_context_async(*command); !applied) {
        log::warn("Install check: no usable working directory: {}", applied.error());
        return false;
    }
    // An unset environment is first filled with a copy of this process's own, because the two
    // removals below need a value to work on. They change the child's environment and leave this
    // process's alone.
    if (!command->env) command->env = posix::Environment::current();
    command->env->remove("MORVANE_LUMORA_HOME");
    command->env->remove("LUMORA_HOME");

    // The guard spans the spawn alone; the wait below runs outside it, so a slow tool does not
    // hold the guard for the whole limit.
    auto child = backend::with_lumora_runtime_launch_guard([&] { return posix::spawn(*command); });
    if (!child) {
        log::warn("Install check: failed to spawn {}: {}", supervision::quoted_path(*program), child.error());
        return false;
    }
    // The answer has three forms: an error when waiting failed, an empty value when the limit
    // passed with the child still running, and otherwise the exit status.
    auto status = child->wait_for(limit);
    if (!status) {
        log::warn("Install check: wait failed: {}", status.error());
        return false;
    }
    if (!*status) {
        // The cast drops the fraction, so a limit of 1500 ms is logged as 1s.
        log::warn("Install check: `morvane -h` timed out after {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        // The whole group, so nothing the tool started stays behind.
        may_fail(child->signal_group(SIGKILL), "a group that has already ended needs no signal");
        // The kill alone would leave a zombie; this wait collects the exit status. It has no limit
        // of its own, which is why it comes after SIGKILL.
        may_fail(child->wait(), "a child that cannot be waited for is not ours to reap any more");
        return false;
    }
    if (!(*status)->success()) {
        log::warn("Install check: `morvane -h` exited with {}", (*status)->to_string());
        return false;
    }
    return true;
}

Status open_existing_dir(platform::Platform& platform, const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code does not throw for a file system error. A missing path, a
    // plain file and a path that cannot be examined all end in the same message.
    if (!std::filesystem::is_directory(path, error)) {
        return fail(fmt::format("Directory does not exist: {}", path.string()));
    }
    QL_TRY_WITH("Failed to open directory: {}", platform.open_path(path));
    return {};
}

Status open_logs_dir(platform::Platform& platform, std::string_view window,
                     const std::optional<std::filesystem::path>& home) {
    // The window is checked before the home, so another window gets the same refusal whether or
    // not a home is known.
    if (window != "main") return fail(std::string(main_window_only_text));
    if (!home) return fail("Could not determine home directory");
    return open_existing_dir(platform, *home / ".morvane" / "lumora");
}

Status open_models_dir(platform::Platform& platform, std::string_view window, const std::string& path) {
    if (window != "main") return fail(std::string(main_window_only_text));
    // The path is taken as the caller gave it. An empty one is not a directory and is refused by
    // the check in open_existing_dir.
    return open_existing_dir(platform, std::filesystem::path(path));
}

// The lines are gathered into the returned vector while the lock is held, so the caller must not
// already hold the record's mutex.
std::vector<std::string> get_server_logs(backend::BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    return backend.log_lines.lines();
}

Status install_system_packages(const platform::AppHandle& app, const std::vector<std::string>& packages) {
    return run_package_install(*app.state<SystemPackagesProcess>(), *app.state<install::InstallProcess>(), packages);
}

}  // namespace quon_lumora::supervision

namespace quon_lumora::supervision {

// Two reasons have a message of their own; whatever other reason arrives falls through to the
// terminal wording. A new reason that needs different advice must be tested before that last
// return.
std::string external_conflict_message(const ownership::preflight::MutationBlocker& blocker) {
    if (blocker.reason == "ambiguous_root_external_backend_active") {
        return fmt::format(
            "A Vireth Lumora server is already running on port {}, and this app cannot confirm which install it "
            "belongs to. Stop that server, then try again.",
            blocker.port);
    }
    if (blocker.reason == "desktop_owned_backend_active") {
        return fmt::format(
            "A desktop-owned Vireth Lumora server for this install is already running on port {}. Quit the other "
            "desktop app instance, then try again.",
            blocker.port);
    }
    return fmt::format(
        "A Vireth Lumora server for this install is already running from a terminal on port {}. Stop that server, "
        "or run `morvane lumora update` from that terminal before using desktop repair/update.",
        blocker.port);
}

std::string orphan_refusal_for_change(const ownership::desktop_backend_owner::LiveRecordedBackend& orphan,
                                      const ownership::desktop_backend_owner::ProbeOptions& probe) {
    namespace owner = ownership::desktop_backend_owner;
    const auto remedy = owner::live_orphan_remedy(orphan, probe);
    // A blocker is built from the orphan's port just to reuse the desktop-owned wording. Other
    // remedies keep the text of the launch.
    if (remedy == owner::OrphanRemedy::QuitOtherApp)
        return external_conflict_message(
            {std::string(ownership::preflight::backend_answers::reason_desktop_owned_backend_active), orphan.port});
    return owner::live_recorded_backend_text(orphan, remedy);
}

Status block_external_conflict(const std::vector<std::uint16_t>& skip, const ConflictGuardOptions& options) {
    namespace answers = ownership::preflight::backend_answers;
    // The health reads run together; every kept port is classified before
    // any verdict is weighed, in ascending order.
    auto healths = answers::probe_backend_ports(options.sweep);
    // The home is optional on two levels. An unset outer value selects the default reader, while a
    // set one is passed on as it is, even when the home inside it is empty.
    const auto expected = options.sweep.home
                              ? ownership::desktop_backend_owner::read_expected_lumora_root_id(*options.sweep.home)
                              : ownership::desktop_backend_owner::read_expected_lumora_root_id();
    std::vector<answers::BackendProbe> verdicts;
    for (const auto& [port, health] : healths) {
        // Skipped ports are dropped before classification, so they can neither block the change
        // nor cost a further check.
        if (std::find(skip.begin(), skip.end(), port) != skip.end()) continue;
        verdicts.push_back(answers::classify_backend_port(port, health, expected, options.sweep));
    }
    for (const auto& verdict : verdicts) {
        // A verdict without a blocker moves on to the next port. With 8001 harmless and both 8002
        // and 8004 blocking, the message is about 8002 and 8004 is not mentioned.
        auto blocker = ownership::preflight::mutation_blocker_from_probe(verdict, options.live_pid_on_port);
        if (!blocker) continue;
        // A desktop-owned backend the owner file names: its remedy is the
        // launch's, whether its shell still runs or not.
        if (blocker->reason == answers::reason_desktop_owned_backend_active) {
            namespace owner = ownership::desktop_backend_owner;
            const auto home = options.sweep.home ? *options.sweep.home : owner::OptionalHome(diagnostics::home_dir());
            // The owner file describes one backend, so its port must equal the blocker's. If the
            // file names 8003 while 8002 blocks, the general message below is used instead of a
            // remedy for the wrong process.
            if (auto orphan = owner::live_recorded_backend(home); orphan && orphan->port == blocker->port) {
                owner::ProbeOptions probe;
                // The remedy is worked out against the same home the owner file was read from; a
                // different one could judge another install.
                probe.home = home;
                return fail(orphan_refusal_for_change(*orphan, probe));
            }
        }
        return fail(external_conflict_message(*blocker));
    }
    return {};
}

Status start_install(const platform::AppHandle& app, const ConflictGuardOptions& options,
                     std::shared_ptr<ArrivalPlace> place) {
    // Waiting comes first so that the checks below see the state that earlier commands left
    // behind, not the one from when this command arrived.
    wait_turn(place);
    auto backend = app.state<backend::BackendProcess>();
    QL_TRY_ASSIGN(auto held, backend::has_owned_backend(*backend));
    if (held) return fail(std::string(backend_still_running_text));
    // The claim is a local and lives until the function returns, so it spans the port sweep as
    // well as the whole blocking run.
    QL_TRY_ASSIGN(auto claim, claim_tree(*backend, backend::TreeJob::Install));

    auto guard_options = options;
    // The options are copied because the caller's are const. A runtime the caller chose is kept,
    // and an unset one is replaced by the application's.
    if (!guard_options.sweep.runtime) guard_options.sweep.runtime = &app.runtime();
    // No port is skipped: a backend held by this application has already led to a refusal above.
    QL_TRY(block_external_conflict({}, guard_options));

    auto state = app.state<install::InstallProcess>();
    auto diagnostics = app.state<diagnostics::DiagnosticsSnapshot>();
    install::InstallRunOptions run;
    run.watch = supervision_timings(app).install_watch;
    // Once the lock is held, nothing of this install may run beside the
    // installer, and the commands sent after this one may go.
    run.before_run = [backend, place = std::move(place)] {
        auto idle = tree_is_idle(*backend, backend::TreeJob::Install);
        // The place is passed on whatever the idle check found, so a refused install does not hold
        // up the commands behind it.
        pass(place);
        return idle;
    };
    try {
        return app.runtime().block_on([app, state, diagnostics, run = std::move(run)] {
            return without_kind(install::run_install_with_event_mode(app, *state, *diagnostics,
                                                                     install::EventMode::Install, std::nullopt, run));
        });
    } catch (const std::exception& error) {
        // An exception that leaves the run becomes an ordinary failure here, so the command's
        // caller has one kind of error to handle.
        return fail(fmt::format("Install task panicked: {}", error.what()));
    }
}

}  // namespace quon_lumora::supervision
