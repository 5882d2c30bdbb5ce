// The backend update and the managed repair commands. Both refuse while an
// installer or an update runs, stop the backend this application holds
// (checking the ports for a backend we do not control before and after the
// stop) and only then change the install. The repair first updates the
// install and falls back to the bundled installer when the update fails or
// leaves the install not desktop-ready; all its attempts form one repair
// group in the run history.
#pragma once

#include "base/result.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "platform/framework/app.hpp"
#include "supervision/command_order.hpp"
#include "supervision/server_control.hpp"
#include "supervision/stop.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace quon_lumora::supervision {

inline constexpr std::string_view update_during_install_text = "Cannot update while installation is in progress.";
inline constexpr std::string_view repair_during_install_text = "Cannot repair while installation is in progress.";
inline constexpr std::string_view repair_already_running_text = "Repair is already running.";
inline constexpr std::string_view repair_not_ready_text =
    "Repair finished, but Vireth Lumora install is still not desktop-ready.";

inline constexpr std::string_view repair_update_start_text = "Updating existing Vireth Lumora install...";
inline constexpr std::string_view repair_forced_installer_text = "Running bundled installer...";
inline constexpr std::string_view repair_update_failed_text = "Update failed. Running bundled installer...";
inline constexpr std::string_view repair_still_not_ready_text =
    "Update finished, but Vireth Lumora is still not ready. Running bundled installer...";

// Seams for tests; the defaults are the product's.
struct MutationOptions {
    ConflictGuardOptions guard;
    supervision::StopTimings stop;
    install::update::UpdateRunOptions update;
    install::InstallRunOptions install;
    // Whether the install is desktop-ready after a remedy; a fresh managed
    // install probe when empty.
    std::function<bool()> ready_after_repair;
    // The command's place among the commands that change the backend's
    // life; none when it is called from elsewhere.
    std::shared_ptr<ArrivalPlace> place;
};

// "start_backend_update". Blocking; answers when the update has ended.
Status start_backend_update(const platform::AppHandle& app, const MutationOptions& options = {});
// "start_managed_repair". Blocking; answers when the whole repair has ended.
Status start_managed_repair(const platform::AppHandle& app, bool force_installer, const MutationOptions& options = {});

// A fresh managed install probe, exactly as the launch decision runs it:
// true only for a ready install. Never fails.
bool managed_install_ready_after_repair();

}  // namespace quon_lumora::supervision
