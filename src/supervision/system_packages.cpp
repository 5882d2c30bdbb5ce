#include "supervision/system_packages.hpp"

#include "base/log.hpp"
#include "diagnostics/phase_log.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quon_lumora::supervision {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// pkexec's own exit statuses: the user dismissed the authorization dialog,
// or was not authorized (a failed authentication, no agent to ask with).
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorized = 127;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_executable_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The program as posix_spawnp would find it; none when it is nowhere.
std::optional<fs::path> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return fs::path(program);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty entry would mean the working folder: never for this.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / program;
        if (candidate.is_absolute() && is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text;
}

// Every failure ends with the command to run by hand, between backquotes,
// and its form for a system without sudo (Debian installed with a root
// password): the window shows the first in its copy box and names the other.
std::string with_manual_command(std::string_view reason, const std::vector<std::string>& packages) {
    return fmt::format("{} Run `{}` in a terminal (without sudo, as root: `su -c 'apt install {}'`), then try again.",
                       reason, manual_install_command(packages), joined(packages));
}

// The pending installer attempt, whose phase log hears of the install.
std::optional<diagnostics::AttemptLog> pending_attempt(install::InstallProcess& install) {
    std::lock_guard lock(install.mutex);
    return install.current_attempt;
}

void note(const std::optional<diagnostics::AttemptLog>& attempt, std::string_view text) {
    if (attempt) diagnostics::append_phase_line(attempt->writer, "meta", text);
}

// The names, checked against the rule and against what the installer asked
// for, so that nothing else ever reaches apt-get.
Status check_requested(install::InstallProcess& install, const std::vector<std::string>& packages) {
    if (packages.empty()) return fail("No system packages to install.");
    // A name that breaks the rule is not repeated: it may hold anything.
    if (!std::all_of(packages.begin(), packages.end(), is_debian_package_name)) {
        return fail("A requested system package name is not a Debian package name; nothing was installed.");
    }
    std::vector<std::string> asked;
    {
        std::lock_guard lock(install.mutex);
        if (install.child) return fail("Cannot install system packages while installation is in progress.");
        asked = install.packages_needing_elevation;
    }
    for (const auto& name : packages) {
        if (std::find(asked.begin(), asked.end(), name) == asked.end()) {
            return fail(
                fmt::format("The installer did not ask for the system package {}; nothing was installed.", name));
        }
    }
    return {};
}

struct Ending {
    posix::ExitStatus status;
    bool stop_requested = false;
};

// Waits for the child in the slot, reaping it under the slot's lock so that a
// stop never signals a pid that was already reaped. A stop that pkexec does
// not heed within the grace is followed by SIGKILL to its group.
Result<Ending> wait_for_child(SystemPackagesProcess& run, const SystemPackagesOptions& options) {
    std::optional<Clock::time_point> stop_seen;
    bool killed = false;
    for (;;) {
        {
            std::lock_guard lock(run.mutex);
            if (!run.child) return fail("the elevated install's process disappeared");
            auto status = run.child->try_wait();
            if (!status) {
                run.child.reset();
                return fail(fmt::format("waiting for pkexec failed: {}", status.error()));
            }
            if (*status) {
                run.child.reset();
                return Ending{**status, run.stop_requested};
            }
            if (run.stop_requested) {
                const auto now = Clock::now();
                if (!stop_seen) stop_seen = now;
                if (!killed && now - *stop_seen >= options.kill_grace) {
                    killed = true;
                    may_fail(run.child->signal_group(SIGKILL),
                             "a group that has already ended needs no signal; the wait goes on");
                }
            }
        }
        std::this_thread::sleep_for(options.poll);
    }
}

}  // namespace

bool is_debian_package_name(std::string_view name) {
    if (name.size() < 2 || !is_lower_alnum(name.front())) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_lower_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string manual_install_command(const std::vector<std::string>& packages) {
    return "sudo apt install " + joined(packages);
}

Status run_package_install(SystemPackagesProcess& run, install::InstallProcess& install,
                           const std::vector<std::string>& packages, const SystemPackagesOptions& options) {
    QL_TRY(check_requested(install, packages));
    const auto attempt = pending_attempt(install);

    const auto pkexec = find_program(options.pkexec);
    if (!pkexec) {
        log::warn("install_system_packages: {} is not installed; the user is shown the command to run instead",
                  options.pkexec);
        note(attempt, "System packages not installed: pkexec is missing");
        return fail(with_manual_command(
            "pkexec is not installed, so Vireth Lumora cannot install system packages with administrator rights.",
            packages));
    }

    posix::SpawnOptions spawn;
    spawn.program = pkexec->string();
    spawn.args = {options.apt_get, "install", "-y", "--"};
    spawn.args.insert(spawn.args.end(), packages.begin(), packages.end());
    // No pipes back to this process: apt-get must not die of a closed pipe
    // half-way through an install when the shell quits. Its own log keeps
    // what it printed.
    spawn.stdin_mode = posix::Stdio::Null;
    spawn.stdout_mode = posix::Stdio::Null;
    spawn.stderr_mode = posix::Stdio::Null;
    // Its authorization dialog must not stay on screen after the shell.
    spawn.killed_on_forced_exit = true;
    const std::string command_text = fmt::format("{} {} install -y -- {}", pkexec->string(), options.apt_get,
                                                 joined(packages));
    {
        std::lock_guard lock(run.mutex);
        if (run.closed) return fail(std::string(backend::quitting_text));
        if (run.child) return fail("System packages are already being installed.");
        auto child = posix::spawn(spawn);
        if (!child) {
            log::warn("install_system_packages: could not start {}: {}", pkexec->string(), child.error());
            return fail(with_manual_command(fmt::format("pkexec could not be started ({}).", child.error()), packages));
        }
        run.child = std::move(*child);
        run.stop_requested = false;
    }
    log::info("install_system_packages: running {}", command_text);
    note(attempt, fmt::format("Installing system packages: {}", command_text));

    auto ended = wait_for_child(run, options);
    if (!ended) {
        log::warn("install_system_packages: {}", ended.error());
        return fail(with_manual_command(
            fmt::format("The system packages may not have been installed ({}).", ended.error()), packages));
    }
    const auto& status = ended->status;
    const std::string status_text = status.to_string();
    note(attempt, fmt::format("System package install ended with {}", status_text));
    if (status.success()) {
        log::info("install_system_packages: installed {}", joined(packages));
        return {};
    }
    if (ended->stop_requested) {
        log::info("install_system_packages: canceled ({})", status_text);
        return fail(with_manual_command("The system package install was canceled.", packages));
    }
    if (status.code() == pkexec_dismissed || status.code() == pkexec_not_authorized) {
        const bool dismissed = status.code() == pkexec_dismissed;
        log::info("install_system_packages: the administrator authorization was {} (pkexec {})",
                  dismissed ? "dismissed" : "refused or could not be asked for", status_text);
        return fail(with_manual_command(
            dismissed ? "The administrator authorization was declined."
                      : "No administrator authorization was given: no authentication agent runs to ask for the "
                        "password, or the authentication failed.",
            packages));
    }
    log::warn("install_system_packages: apt-get failed ({})", status_text);
    return fail(with_manual_command(
        fmt::format("apt-get could not install the system packages ({}; /var/log/apt/term.log holds its output).",
                    status_text),
        packages));
}

void stop_package_install(SystemPackagesProcess& run) {
    std::lock_guard lock(run.mutex);
    if (!run.child) return;
    // Once pkexec has handed over to apt-get as root, this user may no
    // longer signal it: the install then finishes, and counts, as it ends.
    if (auto signalled = run.child->signal_group(SIGTERM); !signalled) {
        log::info("install_system_packages: the install runs as root now and finishes on its own ({})",
                  signalled.error());
        return;
    }
    run.stop_requested = true;
    log::info("Stopping the system package install (pid {})", run.child->pid());
}

void end_package_install_at_exit(SystemPackagesProcess& run, const SystemPackagesOptions& options) {
    stop_package_install(run);
    const auto started = Clock::now();
    bool killed = false;
    for (;;) {
        {
            std::lock_guard lock(run.mutex);
            // Gone (its install's wait reaped it), or apt-get runs as root
            // and finishes on its own.
            if (!run.child || !run.stop_requested) return;
            const auto waited = Clock::now() - started;
            if (killed && waited >= options.kill_grace + options.exit_kill_wait) {
                log::warn("The system package install (pid {}) did not end after SIGKILL", run.child->pid());
                return;
            }
            if (!killed && waited >= options.kill_grace) {
                killed = true;
                may_fail(run.child->signal_group(SIGKILL),
                         "a group that has already ended needs no signal; the wait goes on");
            }
        }
        std::this_thread::sleep_for(options.poll);
    }
}

}  // namespace quon_lumora::supervision
