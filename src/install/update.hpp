// The backend update: the installed tool's "lumora update" run as the leader
// of its own process group, under the runtime launch lock for the whole
// run, after the staged-update reconciliation. Its output is streamed to the
// page and recorded in the run history; quit handling stops it.
//
// Locks: the update state and a run's last-error slot are never held
// together; events and run-history records are made with neither held.
#pragma once

#include "backend/child_slot.hpp"
#include "base/result.hpp"
#include "diagnostics/state.hpp"
#include "platform/framework/app.hpp"
#include "platform/posix/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon_lumora::install::update {

inline constexpr std::string_view update_stopped_text = "Update stopped.";
inline constexpr std::string_view update_already_running_text = "Update is already running.";
inline constexpr std::string_view update_timed_out_text = "Update timed out after 2 hours";
inline constexpr std::string_view tool_not_found_text = "Vireth Lumora binary not found. Cannot run update.";

// `child` is the running update.
struct UpdateProcess : backend::ChildSlot {
    std::optional<diagnostics::AttemptLog> current_attempt;
};

// Seams for tests; the defaults are the product's.
struct UpdateRunOptions {
    // The wait loop: 72,000 polls 100 ms apart are the two hours.
    int wait_polls = 72'000;
    std::chrono::milliseconds poll_interval{100};
    // After the update's exit, how long the readers may take to reach the
    // end of their pipes before what is left of its group is killed.
    std::chrono::milliseconds output_drain = std::chrono::seconds(5);
    // The backend wheel; the bundled one when empty.
    std::optional<std::filesystem::path> wheel;
    // Runs once the runtime launch lock is held, before the reconciliation;
    // its failure is the run's answer.
    std::function<Status()> before_run;
    // Runs once the update and its readers run, before the wait loop counts
    // its first poll (a test's way to let the update reach a state first).
    std::function<void()> after_spawn;
};

// How a run failed, for a caller that acts on it: `Stopped` by
// `stop_update`; `AlreadyRunning` when another update runs (this process's
// or, in its own words, the update tool's); `ChangedElsewhere` when another
// process holds the install; `Quitting` when the app's exit has begun.
enum class UpdateErrorKind { Other, Stopped, AlreadyRunning, ChangedElsewhere, Quitting };
using UpdateError = Error<UpdateErrorKind>;
using UpdateStatus = StatusOf<UpdateErrorKind>;

// Blocks until the update has ended, its readers are done and the runtime
// launch lock is released (or, when its group outlived SIGKILL, handed to a
// watcher that releases it once the group is gone). "Update stopped." when
// `stop_update` ended it.
UpdateStatus run_update(const platform::AppHandle& app, UpdateProcess& state,
                        diagnostics::DiagnosticsSnapshot& diagnostics, std::optional<std::string> repair_group_id,
                        const UpdateRunOptions& options = {});

// SIGTERM to the group, up to 50 checks 100 ms apart until no member is
// left, then SIGKILL and up to 50 more. Sets stop requested either way.
Status stop_update(UpdateProcess& state);
bool is_update_running(UpdateProcess& state);
void record_update_intentional_stop(UpdateProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics);
void clear_current_attempt(UpdateProcess& state);

// Success also when no such group exists.
Status signal_process_group(pid_t pgid, int signal);

// What a "[TAURI:ERROR] " line puts in the last-error slot: the trimmed
// text, redacted and capped like every recorded text; none for an empty one.
std::optional<std::string> error_marker_text(std::string_view line);

}  // namespace quon_lumora::install::update
