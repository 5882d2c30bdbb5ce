// The program's entry and the hooks it hands to the framework: the set-up
// hook, the window-event hook, the run-event callback and the
// single-instance callback. The whole life of the process can be read here.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/test_switches.hpp"
#include "supervision/timings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::main {

// The steps of `main`, in order. Each is replaceable so that the order and
// the failure paths can be checked without a real platform.
struct StartupSteps {
    std::vector<std::string> args;  // the command line, program first
    std::function<void()> rebuild_search_path;
    std::function<void()> setup_logging;
    // Builds the application context; an exception counts as a failed build.
    std::function<platform::AppContext()> inner;
    std::function<void(platform::AppContext&)> extend_csp;
    std::function<std::unique_ptr<platform::Platform>()> make_platform;
    std::function<void(platform::Builder&)> register_plugins;
    std::function<void(platform::Builder&)> register_state;
    std::function<void(platform::Builder&)> register_handlers;
    // Runs the built application; does not return in the real program.
    std::function<int(platform::App&)> run;
};

inline constexpr int context_failure_exit_code = 101;

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Writes one line to standard error and answers none when it failed.
std::optional<platform::AppContext> build_context_on_thread(const std::function<platform::AppContext()>& inner);

// Runs the start-up sequence; returns only when it stops early (101 for a
// failed context) or when `run` returns.
int run_startup(const StartupSteps& steps);

// The steps of the set-up hook, in order. Only the quit menu, the tray and
// the signal watcher can fail the start.
struct SetupSteps {
    // The login shell's PATH, started before logging, is in place before any
    // step (or command) can start a child.
    std::function<void()> finish_search_path;
    std::function<bool()> resolve_launched_hidden;
    std::function<void()> use_accessory_activation_policy;
    std::function<void()> initialize_close_to_tray;
    std::function<void()> reconcile_autostart_entry;
    // The start-up clean-up under the runtime launch lock; an error is the
    // lock's failure text.
    std::function<Status()> legacy_cleanup_under_lock;
    std::function<Status()> ensure_installed_lumora_root_id;
    std::function<Status()> setup_quit_menu;
    std::function<void()> setup_terminate_interception;
    std::function<Status()> setup_tray;
    std::function<Status()> setup_unix_termination_signals;
};

Status run_setup(const SetupSteps& steps);

// The program's own wiring of every step.
using PlatformFactory = std::function<std::unique_ptr<platform::Platform>()>;

// `timings` and `switches` are registered as the application's shared state.
StartupSteps default_startup_steps(int argc, char** argv, PlatformFactory make_platform,
                                   const supervision::SupervisionTimings& timings,
                                   const platform::TestSwitches& switches);
SetupSteps default_setup_steps(platform::AppHandle& app);

void on_window_event(platform::AppHandle& app, platform::Window& window, const platform::WindowEvent& event);
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event);

// The process entry; the executable passes the platform it links, the
// durations the modules use and what a test build's switches ask of them.
int main_entry(int argc, char** argv, PlatformFactory make_platform, const supervision::SupervisionTimings& timings,
               const platform::TestSwitches& switches);

}  // namespace quon_lumora::main
