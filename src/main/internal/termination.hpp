// The ways out besides a confirmed quit: the system's terminate request,
// Unix termination signals and the end of the event loop, and the once-only
// clean-up of the children (installer, backend update, backend) that every
// way out shares.
//
// Lock order: the termination clean-up lock is held for a whole clean-up;
// under it the installer, update, diagnostics and backend locks are taken in
// turn by the stops, never the other way round. The quit confirmation lock
// (quit.hpp) is only held to read or write its flags.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <functional>

namespace quon_lumora::main {

// Stores the application handle for the terminate handler and intercepts the
// system's terminate request; its problems are only logged.
void setup_terminate_interception(const platform::AppHandle& app);

// The terminate handler: answers through the handle stored at set-up
// (terminate-now before it is stored).
platform::TerminateReply application_should_terminate();
// The same decision for a given handle.
platform::TerminateReply answer_terminate_request(const platform::AppHandle& app);

// Sends the later answer to a request answered terminate-later, from the
// main thread.
void reply_to_termination_request(const platform::AppHandle& app, bool terminate);

// The once-only stop of installer, backend update and backend. It first
// marks the process as exiting: every start, install, update, repair and
// elevated install from then on is refused without a child.
void cleanup_child_processes(const platform::AppHandle& app);
// Re-arms the clean-up (after a failed install of the app's own update),
// and with it lets children start again; refused once a way out has begun
// (its mark stays: the process is on its way out).
void reset_termination_cleanup(const platform::AppHandle& app);
// Whether the next way out will run the clean-up (it has not run since it
// was last armed).
bool termination_cleanup_armed();

// Turns SIGHUP, SIGINT, SIGQUIT and SIGTERM into an orderly exit with 128
// plus the signal number; a second signal exits at once, after SIGKILL to
// the groups of the children being stopped and still running.
Status setup_unix_termination_signals(const platform::AppHandle& app);

// What the signal watcher does, replaceable for tests.
struct SignalActions {
    std::function<void()> cleanup;
    std::function<void(int status)> exit;
    std::function<void(int status)> exit_immediately;
};

// Installs the handlers (once per process) and starts the watcher thread
// "desktop-termination-signal".
Status watch_termination_signals(SignalActions actions);

}  // namespace quon_lumora::main
