// The server-control commands: start the managed backend on a port, ask
// whether the installed tool runs at all, open the backend home or a models
// folder in the file manager, read the backend's recent output, and install
// the system packages an installer asked for with elevation. The health
// check lives with the port validation, the stop with the stop.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "ownership/preflight/backend_answers.hpp"
#include "ownership/preflight/preflight.hpp"
#include "ownership/probe.hpp"
#include "platform/framework/app.hpp"
#include "supervision/command_order.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::supervision {

enum class StartCommand { StartManagedServer, StartServer };

// "start_managed_server" and "start_server": the launch, then one health
// watchdog for the generation it created. Blocking.
Status start_server_command(const platform::AppHandle& app, std::uint16_t port, StartCommand which);

// Whether `morvane -h` runs and exits successfully within the limit; no
// process is left behind. Never an error. The command's limit is the
// registered `install_check_limit`.
bool check_install_status(std::chrono::milliseconds limit);

// Hands an existing directory to the platform's opener.
Status open_existing_dir(platform::Platform& platform, const std::filesystem::path& path);
Status open_logs_dir(platform::Platform& platform, std::string_view window,
                     const std::optional<std::filesystem::path>& home);
Status open_models_dir(platform::Platform& platform, std::string_view window, const std::string& path);

// The newest display lines of the backend's output, oldest first.
std::vector<std::string> get_server_logs(backend::BackendProcess& backend);

// "install_system_packages": `pkexec apt-get install -y -- NAME…` for
// names the installer asked for (system_packages.hpp). Blocking.
Status install_system_packages(const platform::AppHandle& app, const std::vector<std::string>& packages);

// --- the external-conflict guard in front of install, update and repair -------

inline constexpr std::string_view backend_still_running_text =
    "The Vireth Lumora backend is still running. Stop it before starting installation.";

struct ConflictGuardOptions {
    // Candidate ports, request time-out, runtime and home of the sweep.
    ownership::preflight::backend_answers::SweepOptions sweep;
    // Whether a live backend of this install is recorded for a port.
    ownership::preflight::PidLookup live_pid_on_port = ownership::preflight::recorded_pid_lookup();
};

// The user's message for a backend that blocks a change of the install.
std::string external_conflict_message(const ownership::preflight::MutationBlocker& blocker);

// The refusal of an install, update or repair for a live backend of this
// install that the owner file names: the launch's remedy, except that one
// another desktop app controls gets the desktop-owned message (nothing is
// to be started again after quitting that app: the change is tried again).
std::string orphan_refusal_for_change(const ownership::desktop_backend_owner::LiveRecordedBackend& orphan,
                                      const ownership::desktop_backend_owner::ProbeOptions& probe = {});

// Sweeps the candidate ports (leaving out `skip`), classifies every healthy
// answer and fails with the message of the first, lowest, port whose
// backend blocks a change of the managed install. Probe failures never fail
// the guard: such a port counts as no backend. Blocking.
Status block_external_conflict(const std::vector<std::uint16_t>& skip, const ConflictGuardOptions& options = {});

// "start_install": refused while this application holds a backend (spawned
// or adopted), then the guard, then the installer in install mode on the
// blocking pool. Blocks for the whole run; the answer is the run's.
// With a place in line, waits for the commands sent before it.
Status start_install(const platform::AppHandle& app, const ConflictGuardOptions& options = {},
                     std::shared_ptr<ArrivalPlace> place = {});

}  // namespace quon_lumora::supervision
