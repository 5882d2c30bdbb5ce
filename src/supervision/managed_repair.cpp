/*
 * Runs the update and the repair of the managed install, one at a time and with the backend
 * stopped. Both commands wait their turn, refuse while an installer or update is running, claim
 * the tree, stop the held backend between conflict sweeps, and only then run the work on the
 * blocking pool while the caller waits. A repair tries the update first and falls back to the
 * installer, keeping both attempts in one diagnostics group. The claim lasts until the command
 * returns, and the before_run hook lets later commands proceed once the run holds the launch lock.
 */
#include "supervision/managed_repair.hpp"

#include "backend/backend.hpp"
#include "backend/managed_cli.hpp"
#include "base/log.hpp"
#include "diagnostics/state.hpp"
#include "ownership/preflight/managed.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace quon_lumora::supervision {
namespace {

// A lock that cannot be taken counts as no child.
bool installer_running(install::InstallProcess& state) {
    try {
        return install::is_install_running(state);
    } catch (const std::system_error&) {
        return false;
    }
}

ConflictGuardOptions guard_options(const platform::AppHandle& app, const MutationOptions& options) {
    auto guard = options.guard;
    // Only a missing runtime is filled in, so one supplied through the options stays in use.
    if (!guard.sweep.runtime) guard.sweep.runtime = &app.runtime();
    return guard;
}

// Stops the backend this application holds between two guard sweeps: the
// first leaves out the held backend's own port, the second (after the stop)
// leaves out nothing. Without a held backend one sweep.
Status stop_and_recheck(const platform::AppHandle& app, const MutationOptions& options, std::string_view stop_text) {
    auto& backend = *app.state<backend::BackendProcess>();
    QL_TRY_ASSIGN(auto port, backend::owned_backend_port(backend));
    QL_TRY_ASSIGN(auto held, backend::has_owned_backend(backend));
    const auto guard = guard_options(app, options);
    if (!held) return block_external_conflict({}, guard);
    // With a backend held on port 8888, this sweep passes over 8888 and the last one does not. A
    // conflict found here returns before the stop, leaving the backend running. A held backend
    // that has no port yet skips this sweep.
    if (port) QL_TRY(block_external_conflict({*port}, guard));
    log::info("{}", stop_text);
    if (auto stopped = supervision::stop_backend_inner(backend, *app.state<ShutdownFlag>(),
                                                       app.state<diagnostics::DiagnosticsSnapshot>().get(), false,
                                                       options.stop);
        !stopped)
        return stopped;
    // The stop has freed the backend's own port, so whatever this sweep finds there is foreign. A
    // conflict at this point fails the command with the backend already stopped.
    return block_external_conflict({}, guard);
}

// The step a run takes once it holds the runtime launch lock: nothing of
// this install may run beside it, and from then on the commands that
// arrived after this one may go (a start among them now finds the lock held).
std::function<Status()> holds_tree(const platform::AppHandle& app, const MutationOptions& options,
                                   backend::TreeJob job) {
    auto backend = app.state<backend::BackendProcess>();
    return [backend, place = options.place, job] {
        auto idle = tree_is_idle(*backend, job);
        // Called whether or not the tree is idle, so a refused run does not keep the later
        // commands waiting.
        pass(place);
        return idle;
    };
}

// Runs a remedy on the blocking pool; the outer error is the failure of the
// task itself (it threw instead of answering).
template <class F, class R = std::invoke_result_t<F&>>
Result<R> run_blocking(const platform::AppHandle& app, F body) {
    // Blocks the caller until the body ends. Exceptions are caught inside the task and become the
    // outer failure, while the body's own failure stays in the inner result, so callers check both
    // levels.
    return app.runtime().block_on([body = std::move(body)]() -> Result<R> {
        try {
            return body();
        } catch (const std::exception& error) {
            return fail(std::string(error.what()));
        } catch (...) {
            return fail(std::string("unknown failure"));
        }
    });
}

// The state of one repair, shared by the update attempt and the installer fallback. It borrows the
// app, options and diagnostics by reference, so it must not outlive the command that created it;
// the pool tasks take copies of what they need instead.
struct Repair {
    const platform::AppHandle& app;
    const MutationOptions& options;
    diagnostics::DiagnosticsSnapshot& diagnostics;
    std::string group;

    void progress(std::string_view text) const { app.emit("repair-progress", platform::Json(std::string(text))); }
    void failed(const std::string& text) const { app.emit("repair-failed", platform::Json(text)); }
    void finish(std::string_view status, std::optional<std::string> error) const {
        diagnostics::finish_repair_group(diagnostics, group, status, std::move(error));
    }
    // A check supplied in the options replaces the real probe entirely.
    bool ready() const {
        return options.ready_after_repair ? options.ready_after_repair() : managed_install_ready_after_repair();
    }

    // The group is closed before the event goes out, so a page that reacts to the event finds the
    // repair already recorded as a success.
    Status complete(std::string_view log_text) const {
        log::info("{}", log_text);
        finish("success", std::nullopt);
        app.emit("repair-complete", platform::Json());
        return {};
    }

    Status installer() const {
        // Swept again although the command did so before: as a fallback this runs after an update
        // attempt, and a conflict may have appeared meanwhile.
        if (auto guarded = block_external_conflict({}, guard_options(app, options)); !guarded) {
            finish("failed", guarded.error());
            failed(guarded.error());
            return guarded;
        }
        auto state = app.state<install::InstallProcess>();
        auto history = app.state<diagnostics::DiagnosticsSnapshot>();
        auto install = options.install;
        // The hook is set on a local copy, since the options are const and shared with the update
        // attempt.
        install.before_run = holds_tree(app, options, backend::TreeJob::Repair);
        auto ran = run_blocking(app, [app = app, state, history, group = group, install = std::move(install)] {
            return install::run_install_with_event_mode(app, *state, *history, install::EventMode::Repair, group,
                                                        install);
        });
        QL_TRY_WITH("Repair install task panicked: {}", ran);
        if (!*ran) {
            const auto& error = ran->error().text;
            // Needing elevation is a separate outcome: the group ends as "needs_elevation", and
            // neither the error log nor the repair-failed event is produced here. The caller still
            // gets the error text.
            const bool needs_elevation = install::is_needs_elevation(*ran);
            finish(needs_elevation ? "needs_elevation" : "failed", error);
            if (!needs_elevation) {
                log::error("Managed repair installer failed: {}", error);
                failed(error);
            }
            return fail(error);
        }
        // An installer that ran without error is not enough; the repair succeeds only if the
        // install also passes the readiness check. There is no further fallback after this one.
        if (ready()) return complete("Managed repair complete after installer");
        const std::string message(repair_not_ready_text);
        log::error("{}", message);
        finish("failed", message);
        failed(message);
        return fail(message);
    }

    // Tries the update and decides from its outcome whether the installer follows. A stop, a quit
    // or a conflict ends the repair; any other update error, and an update that leaves the install
    // not ready, goes on to the installer.
    Status update() const {
        auto state = app.state<install::update::UpdateProcess>();
        auto history = app.state<diagnostics::DiagnosticsSnapshot>();
        auto run = options.update;
        // The job is Repair although an update runs, matching the claim that start_managed_repair
        // took.
        run.before_run = holds_tree(app, options, backend::TreeJob::Repair);
        auto ran = run_blocking(app, [app = app, state, history, group = group, run = std::move(run)] {
            return install::update::run_update(app, *state, *history, group, run);
        });
        QL_TRY_WITH("Repair update task panicked: {}", ran);
        if (!*ran) {
            using install::update::UpdateErrorKind;
            const auto kind = ran->error().kind;
            const auto& error = ran->error().text;
            // Falling back here would carry on work that was just stopped. The group ends as
            // canceled and no repair-failed event is sent.
            if (kind == UpdateErrorKind::Stopped) {
                log::info("Managed repair update stopped; skipping installer fallback");
                finish("canceled", error);
                return fail(error);
            }
            // The app is quitting: nothing new starts, the installer neither,
            // and the page hears of no failure.
            if (kind == UpdateErrorKind::Quitting) {
                log::info("Managed repair update refused because the app is quitting; skipping installer fallback");
                finish("canceled", error);
                return fail(error);
            }
            // Another update, or another process at work on the install:
            // the installer would only meet it too.
            if (kind == UpdateErrorKind::AlreadyRunning || kind == UpdateErrorKind::ChangedElsewhere) {
                log::error("Managed repair update conflict: {}", error);
                finish("failed", error);
                failed(error);
                return fail(error);
            }
            log::warn("Managed repair update failed, falling back to bundled installer: {}", error);
            // The page gets progress instead of a failure and the group stays open, because the
            // installer decides the final status.
            progress(repair_update_failed_text);
            return installer();
        }
        if (ready()) return complete("Managed repair complete after update");
        log::warn("Managed repair update finished, but preflight is still not ready; falling back to installer");
        progress(repair_still_not_ready_text);
        return installer();
    }
};

}  // namespace

bool managed_install_ready_after_repair() {
    // Any probe result other than Ready counts as not repaired.
    return ownership::preflight::managed::probe_managed_install().kind ==
           ownership::preflight::managed::ManagedProbe::Kind::Ready;
}

Status start_backend_update(const platform::AppHandle& app, const MutationOptions& options) {
    log::info("start_backend_update command called");
    wait_turn(options.place);
    // These refusals come before the stop, so a rejected update leaves a running backend alone.
    if (installer_running(*app.state<install::InstallProcess>())) return fail(std::string(update_during_install_text));
    auto state = app.state<install::update::UpdateProcess>();
    if (install::update::is_update_running(*state))
        return fail(std::string(install::update::update_already_running_text));
    // Held from here to the end: a repair, install or second update sent
    // meanwhile is refused even before this one has spawned its child.
    QL_TRY_ASSIGN(auto claim, claim_tree(*app.state<backend::BackendProcess>(), backend::TreeJob::Update));
    if (auto prepared = stop_and_recheck(app, options, "Stopping backend before update..."); !prepared) return prepared;
    auto history = app.state<diagnostics::DiagnosticsSnapshot>();
    auto run = options.update;
    run.before_run = holds_tree(app, options, backend::TreeJob::Update);
    auto ran = run_blocking(app, [app, state, history, run = std::move(run)] {
        // A plain update belongs to no repair group, hence the nullopt.
        return install::update::run_update(app, *state, *history, std::nullopt, run);
    });
    QL_TRY_WITH("Update task panicked: {}", ran);
    // The error kind only serves the repair's choice of fallback; callers of this command get a
    // plain Status.
    return without_kind(std::move(*ran));
}

Status start_managed_repair(const platform::AppHandle& app, bool force_installer, const MutationOptions& options) {
    log::info("start_managed_repair command called (force_installer={})", force_installer);
    wait_turn(options.place);
    auto install_state = app.state<install::InstallProcess>();
    if (installer_running(*install_state)) return fail(std::string(repair_during_install_text));
    if (install::update::is_update_running(*app.state<install::update::UpdateProcess>()))
        return fail(std::string(repair_already_running_text));
    QL_TRY_ASSIGN(auto claim, claim_tree(*app.state<backend::BackendProcess>(), backend::TreeJob::Repair));
    if (auto prepared = stop_and_recheck(app, options, "Stopping backend before repair..."); !prepared) return prepared;

    auto& diagnostics = *app.state<diagnostics::DiagnosticsSnapshot>();
    // Reached only after the sweeps and the stop succeeded, so a refused repair neither opens a
    // group nor takes the pending one. A pending group is continued, which keeps the resumed
    // attempt in the same record; otherwise a new one begins.
    auto group = install::take_pending_repair_group_for_resume(*install_state);
    Repair repair{app, options, diagnostics, group ? *group : diagnostics::begin_repair_group(diagnostics)};
    // Forcing skips the update attempt altogether, so its stop, quit and conflict outcomes do not
    // arise on this path.
    if (force_installer) {
        repair.progress(repair_forced_installer_text);
        return repair.installer();
    }
    repair.progress(repair_update_start_text);
    return repair.update();
}

}  // namespace quon_lumora::supervision
