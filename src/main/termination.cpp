#include "main/internal/termination.hpp"

#include "base/log.hpp"
#include "diagnostics/state.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "main/internal/quit.hpp"
#include "main/ipc_dispatch.hpp"
#include "main/shared_state.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/runtime.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"
#include "supervision/stop.hpp"
#include "supervision/system_packages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string.h>
#include <unistd.h>

namespace quon_lumora::main {

using platform::AppHandle;
using platform::TerminateReply;

// --- terminate request -----------------------------------------------------------

namespace {

std::mutex& terminate_app_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<AppHandle>& terminate_app_handle() {
    static std::optional<AppHandle> handle;
    return handle;
}

std::optional<AppHandle> stored_terminate_app() {
    std::lock_guard lock(terminate_app_mutex());
    return terminate_app_handle();
}

}  // namespace

void setup_terminate_interception(const AppHandle& app) {
    {
        std::lock_guard lock(terminate_app_mutex());
        if (!terminate_app_handle()) terminate_app_handle() = app;
    }
    switch (app.platform().intercept_terminate_request([] { return application_should_terminate(); })) {
        case platform::TerminateInterception::Installed: break;
        case platform::TerminateInterception::NoDelegate:
            log::warn("No NSApplication delegate; external quits will not be confirmed");
            break;
        case platform::TerminateInterception::AlreadyHandled:
            log::warn("Could not hook applicationShouldTerminate; external quits will not be confirmed");
            break;
    }
}

TerminateReply application_should_terminate() {
    auto app = stored_terminate_app();
    if (!app) return TerminateReply::Now;
    return answer_terminate_request(*app);
}

TerminateReply answer_terminate_request(const AppHandle& app) {
    // The busy test in this order; the training flag only when nothing else
    // holds.
    bool busy = backend_update_is_running(app);
    if (!busy) {
        const auto activity = current_renderer_activity(app);
        busy = activity.shell_update || activity.unsaved_transcript || activity.downloads;
    }
    if (!busy) busy = installer_is_running(app);
    if (!busy) busy = training_is_active(app);

    enum class Next { Cancel, Later, Spawn, Now };
    const Next next = with_quit_confirmation_state([busy](QuitConfirmationFlags& flags) {
        if (flags.reply_pending) return Next::Cancel;
        if (flags.awaiting) {
            flags.reply_pending = true;
            return Next::Later;
        }
        if (busy) {
            flags.awaiting = true;
            flags.reply_pending = true;
            return Next::Spawn;
        }
        return Next::Now;
    });
    switch (next) {
        case Next::Cancel: return TerminateReply::Cancel;
        case Next::Later: return TerminateReply::Later;
        case Next::Now: return TerminateReply::Now;
        case Next::Spawn: break;
    }
    auto started = spawn_quit_confirmation(app, QuitGuard::armed(), [] {});
    if (!started) {
        log::warn("Could not spawn the quit thread: {}", started.error());
        with_quit_confirmation_state([](QuitConfirmationFlags& flags) { flags.reply_pending = false; });
        return TerminateReply::Cancel;
    }
    return TerminateReply::Later;
}

void reply_to_termination_request(const AppHandle& app, bool terminate) {
    app.post([app, terminate] {
        if (auto replied = app.platform().reply_to_termination_request(terminate); !replied) {
            log::warn("Could not reply to the pending termination request: {}", replied.error());
        }
    });
}

// --- the child clean-up -------------------------------------------------------------

namespace {

struct CleanupState {
    std::mutex mutex;
    bool done = false;
    // Set while the stops run; still set when an earlier clean-up ended
    // midway.
    bool in_progress = false;
};

CleanupState& cleanup_state() {
    static CleanupState state;
    return state;
}

}  // namespace

namespace {

// The mark of the exit: from the moment it is set, no start, install,
// update, repair or elevated install spawns a child, so the stops below see
// every child there will be. Re-arming the clean-up takes it away again.
void mark_exiting(const AppHandle& app, bool exiting) {
    if (auto backend = app.try_state<backend::BackendProcess>()) backend::set_exiting(*backend, exiting);
    if (auto installer = app.try_state<install::InstallProcess>()) backend::set_child_slot_closed(*installer, exiting);
    if (auto updater = app.try_state<install::update::UpdateProcess>())
        backend::set_child_slot_closed(*updater, exiting);
    if (auto packages = app.try_state<supervision::SystemPackagesProcess>())
        backend::set_child_slot_closed(*packages, exiting);
}

}  // namespace

void cleanup_child_processes(const AppHandle& app) {
    // Before the lock: a way out that waits for a running clean-up is an
    // exit that has begun too.
    mark_exiting(app, true);
    // The short tool calls (an install check, a preflight probe) are no
    // one's to stop: they end here, and none starts after.
    posix::end_short_calls();
    // The preference calls still waiting their turn never run: they are
    // answered now, and the exit waits for the one running.
    ipc::refuse_waiting_turns();
    auto& state = cleanup_state();
    std::lock_guard lock(state.mutex);
    if (state.in_progress) log::warn("Previous termination cleanup panicked, retrying it");
    if (state.done) return;
    state.in_progress = true;

    try {
        // The elevated install first: its authorization dialog is on screen.
        if (auto packages = app.try_state<supervision::SystemPackagesProcess>())
            supervision::end_package_install_at_exit(*packages);
        auto diagnostics = app.try_state<diagnostics::DiagnosticsSnapshot>();
        if (auto installer = app.try_state<install::InstallProcess>()) {
            if (diagnostics) install::record_install_intentional_stop(*installer, *diagnostics);
            may_fail(install::stop_install(*installer),
                     "the way out goes on: whatever stays is ended with the process group");
        }
        if (auto updater = app.try_state<install::update::UpdateProcess>()) {
            if (diagnostics) install::update::record_update_intentional_stop(*updater, *diagnostics);
            may_fail(install::update::stop_update(*updater),
                     "the way out goes on: whatever stays is ended with the process group");
        }
        if (auto backend = app.try_state<backend::BackendProcess>()) {
            auto shutdown = app.try_state<ShutdownFlag>();
            if (!shutdown) {
                std::fprintf(stderr, "ShutdownFlag must be managed\n");
                std::abort();
            }
            may_fail(supervision::stop_backend_inner(*backend, *shutdown, diagnostics.get(), true),
                     "the way out goes on whether or not the backend stopped");
            // A stop started before the way out has taken its child out of
            // the record: it would die with this process, the child not.
            supervision::finish_stops_in_progress(*backend);
        }
    } catch (const std::exception& e) {
        log::error("Termination cleanup failed: {}", e.what());
        return;
    } catch (...) {
        log::error("Termination cleanup failed");
        return;
    }
    state.in_progress = false;
    state.done = true;
}

namespace {

// Whether a way out of this app has begun: the clean-up has set its mark.
bool way_out_begun(const AppHandle& app) {
    if (auto backend = app.try_state<backend::BackendProcess>(); backend && backend::is_exiting(*backend)) return true;
    if (auto installer = app.try_state<install::InstallProcess>(); installer && backend::child_slot_closed(*installer))
        return true;
    if (auto updater = app.try_state<install::update::UpdateProcess>(); updater && backend::child_slot_closed(*updater))
        return true;
    return false;
}

}  // namespace

void reset_termination_cleanup(const AppHandle& app) {
    auto& state = cleanup_state();
    std::lock_guard lock(state.mutex);
    // Every clean-up is part of a way out, which ends this process: were the
    // mark taken away, a start sent meanwhile would spawn a backend that no
    // clean-up ever sees again.
    if (way_out_begun(app)) {
        log::info("The termination clean-up stays done: the app is quitting");
        return;
    }
    state.done = false;
    mark_exiting(app, false);
    posix::allow_short_calls();
}

bool termination_cleanup_armed() {
    auto& state = cleanup_state();
    std::lock_guard lock(state.mutex);
    return !state.done;
}

// --- Unix signals -----------------------------------------------------------------

namespace {

constexpr int handled_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The handler only hands the signal number to the watcher through a pipe:
// logging, clean-up and exit run on ordinary threads.
int signal_pipe_write = -1;

extern "C" void on_termination_signal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

std::string signal_name(int signo) {
    const char* abbrev = ::sigabbrev_np(signo);
    if (abbrev == nullptr) return "unknown signal";
    return std::string("SIG") + abbrev;
}

}  // namespace

Status watch_termination_signals(SignalActions actions) {
    static std::mutex mutex;
    static int read_end = -1;
    std::lock_guard lock(mutex);
    if (read_end < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posix::errno_text(errno));
        // A full pipe must never block the handler.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        read_end = fds[0];
        signal_pipe_write = fds[1];
        for (int signo : handled_signals) {
            struct sigaction action {};
            action.sa_handler = on_termination_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(signo, &action, nullptr) != 0) return fail(posix::errno_text(errno));
        }
    }
    const int fd = read_end;
    auto watcher = [fd, actions = std::move(actions)] {
        auto next_signal = [fd]() -> std::optional<int> {
            for (;;) {
                unsigned char byte = 0;
                const ssize_t n = ::read(fd, &byte, 1);
                if (n == 1) return static_cast<int>(byte);
                if (n < 0 && errno == EINTR) continue;
                return std::nullopt;
            }
        };
        auto first = next_signal();
        if (!first) return;
        log::info_without_waiting("Received Unix termination signal {} ({})", signal_name(*first), *first);
        const int status = 128 + *first;
        auto cleanup_and_exit = [actions, status] {
            actions.cleanup();
            actions.exit(status);
        };
        if (auto started = platform::start_named_thread("desktop-termination-cleanup", cleanup_and_exit); !started) {
            log::warn_without_waiting("Could not spawn termination cleanup thread: {}", started.error());
            cleanup_and_exit();
        }
        auto second = next_signal();
        if (!second) return;
        log::warn_without_waiting("Received {} ({}) while cleaning up, exiting immediately", signal_name(*second),
                                  *second);
        actions.exit_immediately(128 + *second);
    };
    return platform::start_named_thread("desktop-termination-signal", std::move(watcher));
}

Status setup_unix_termination_signals(const AppHandle& app) {
    SignalActions actions;
    actions.cleanup = [app] { cleanup_child_processes(app); };
    actions.exit = [app](int status) { app.exit(status); };
    actions.exit_immediately = [](int status) {
        // No clean-up, but nothing of ours may outlive the process: the
        // children being stopped and the ones still running go first. No
        // flush of stderr: this is the signal watcher's thread, and a main
        // thread stuck writing to a stderr nobody reads holds the stream's
        // lock, which would keep the forced exit waiting with it (for the
        // same reason the watcher's own lines are written without waiting).
        // Each log line went out as it was written.
        posix::kill_groups_on_forced_exit();
        ::_exit(status);
    };
    return watch_termination_signals(std::move(actions));
}

}  // namespace quon_lumora::main
