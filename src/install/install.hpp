// The managed backend's installer: its shared state, the run of the bundled
// install script under bash as the leader of its own process group, its two
// output readers (the marker grammar and the failure evidence are in
// install_markers), and the operations quit handling, the managed repair and
// "cancel_pending_elevation" use.
//
// Locks: the install state, a run's failure context and its progress watch
// are never held two at a time; events are sent and run-history records made
// with none of them held.
#pragma once

#include "backend/child_slot.hpp"
#include "base/result.hpp"
#include "diagnostics/state.hpp"
#include "install/install_markers.hpp"
#include "install/install_watchdog.hpp"
#include "platform/framework/app.hpp"
#include "platform/posix/process.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::install {

// The backend version this build installs (shared with the backend update).
inline constexpr std::string_view desktop_backend_version = "2026.9.4";

inline constexpr std::string_view needs_elevation_text = "NEEDS_ELEVATION";
inline constexpr std::string_view installation_stopped_text = "Installation stopped.";
inline constexpr std::string_view install_already_running_text = "Installation is already running.";

// ---------------------------------------------------------------------------
// State

// `child` is the running installer.
struct InstallProcess : backend::ChildSlot {
    // Replaced by every "[TAURI:NEED_SUDO]" line; emptied by each spawn.
    std::vector<std::string> packages_needing_elevation;
    // The run in progress, or a run that ended needing elevation.
    std::optional<diagnostics::AttemptLog> current_attempt;
};

// Which events a run, its readers and its wait loop send.
enum class EventMode { Install, Repair };

struct EventNames {
    std::string_view progress;
    std::string_view needs_elevation;
    std::string_view step;      // empty in repair mode
    std::string_view detail;    // empty in repair mode
    std::string_view complete;  // empty in repair mode
    std::string_view failed;    // empty in repair mode
};
const EventNames& event_names(EventMode mode);

// Stops a running installer: SIGTERM to its group, up to 50 checks 100 ms
// apart, then SIGKILL to the group. Sets stop requested either way.
Status stop_install(InstallProcess& state);
// Whether an installer child is recorded; a pending elevation does not count.
bool is_install_running(InstallProcess& state);
// Quit handling: marks the current attempt intentionally stopped.
void record_install_intentional_stop(InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics);
// Ends a pending elevation the user declined; false when there was none.
bool record_pending_elevation_canceled(InstallProcess& state, diagnostics::DiagnosticsSnapshot& diagnostics);
// The managed repair's resume: the pending attempt's repair group, taking
// the attempt out of the state; none (and nothing changed) otherwise.
std::optional<std::string> take_pending_repair_group_for_resume(InstallProcess& state);
void clear_current_attempt(InstallProcess& state);

// ---------------------------------------------------------------------------
// Bundled resources

// The one regular file (links followed) in `dir` whose name, lower-cased,
// starts with "morvane-" and ends with ".whl".
Result<std::filesystem::path> find_backend_wheel_in(const std::filesystem::path& dir);
Result<std::filesystem::path> bundled_backend_wheel(const platform::AppHandle& app);

// ---------------------------------------------------------------------------
// The run

void emit_complete(const platform::AppHandle& app);
void emit_failed(const platform::AppHandle& app, const std::string& message);

struct InstallRunOptions {
    // The product's unless the caller passes the application's registered
    // ones.
    install::install_watchdog::WatchTimings watch;
    // After the installer's exit, how long the readers may take to reach
    // the end of their pipes before the rest of its group is killed (a
    // daemon it left behind may hold them open).
    std::chrono::milliseconds output_drain = std::chrono::seconds(5);
    // The home whose ".morvane" is the working directory and whose backend
    // home holds the runtime launch lock; the user's when empty.
    std::optional<std::filesystem::path> home;
    // Runs once the runtime launch lock is held, before anything is
    // recorded or spawned; its failure is the run's answer.
    std::function<Status()> before_run;
};

// The run answered as a status: a run that needs elevation is
// `NeedsElevation`, with needs_elevation_text.
enum class InstallErrorKind { Other, NeedsElevation };
using InstallStatus = StatusOf<InstallErrorKind>;

// How a run ended. `message` is the text the callers answer with.
struct InstallRunResult {
    enum class Kind { Success, NeedsElevation, Stopped, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    std::vector<std::string> packages;  // NeedsElevation

    InstallStatus to_status() const;
};

// Blocks the calling thread for the whole installer run. The run holds the
// runtime launch lock and hands it on to the installer, so the lock stays
// held while anything of the installer lives, even past this process.
// Refused with "Installation is already running." before anything is
// recorded while an installer of this process runs or the lock is held.
InstallRunResult run_installer(const platform::AppHandle& app, InstallProcess& state,
                               diagnostics::DiagnosticsSnapshot& diagnostics, EventMode mode,
                               std::optional<std::string> repair_group_id, const InstallRunOptions& options = {});

// The same run answered as text: nothing, "NEEDS_ELEVATION", "Installation
// stopped." or the failure message.
InstallStatus run_install_with_event_mode(const platform::AppHandle& app, InstallProcess& state,
                                          diagnostics::DiagnosticsSnapshot& diagnostics, EventMode mode,
                                          std::optional<std::string> repair_group_id,
                                          const InstallRunOptions& options = {});

// Whether an answer of the run is the elevation outcome (its kind, never
// its text).
bool is_needs_elevation(const InstallStatus& answer);

}  // namespace quon_lumora::install
