// Installing, as root, the system packages an installer run asked for:
// pkexec runs apt-get from an argument vector, never through a shell. Only
// names from the installer's own list that follow Debian's package-name rule
// reach it. When pkexec is missing, the user declines or apt-get fails, the
// answer names the command the user can run by hand instead.
#pragma once

#include "backend/child_slot.hpp"
#include "base/result.hpp"
#include "install/install.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::supervision {

// The elevated package install that runs, if any: pkexec, and after the
// user's authorization apt-get as root, the leader of its own process group.
struct SystemPackagesProcess : backend::ChildSlot {};

// Debian's rule for a package name: at least two characters, only lower-case
// letters, digits, "+", "-" and ".", and a letter or digit first.
bool is_debian_package_name(std::string_view name);

// What the user runs in a terminal instead: "sudo apt install NAME…"
// (failures also name `su -c 'apt install NAME…'` for a system without sudo).
std::string manual_install_command(const std::vector<std::string>& packages);

struct SystemPackagesOptions {
    // Looked up in PATH when it holds no "/".
    std::string pkexec = "pkexec";
    // Absolute, so the program run as root is never one a PATH entry names.
    std::string apt_get = "/usr/bin/apt-get";
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
    // How long a canceled pkexec has to end after SIGTERM before SIGKILL.
    std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
    // How long the way out waits for it after SIGKILL.
    std::chrono::milliseconds exit_kill_wait = std::chrono::seconds(1);
};

// Runs `pkexec apt-get install -y -- NAME…` for `packages`, each of which
// must follow the rule and be one the installer asked for, and waits for it.
// Success only when apt-get succeeded. Blocking: call it on the blocking pool.
Status run_package_install(SystemPackagesProcess& run, install::InstallProcess& install,
                           const std::vector<std::string>& packages, const SystemPackagesOptions& options = {});

// Ends an elevated install that still waits for the user's authorization
// (SIGTERM to its group; SIGKILL follows when it lingers). Once apt-get runs
// as root it can no longer be signalled and finishes on its own. Nothing
// when none runs. Never waits.
void stop_package_install(SystemPackagesProcess& run);

// The way out of the process: ends a pkexec that still waits for the
// user's authorization as `stop_package_install` does, and waits until it
// has gone (SIGKILL to its group after the grace), so neither it nor its
// dialog outlives the shell. Returns at once when apt-get already runs as
// root.
void end_package_install_at_exit(SystemPackagesProcess& run, const SystemPackagesOptions& options = {});

}  // namespace quon_lumora::supervision
