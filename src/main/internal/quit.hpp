// Quit confirmation: the busy reports of the interface, the chain of warning
// dialogs on thread "request-quit", and the application menu's Quit item.
// Only one confirmation runs at a time; the process-wide flags also carry a
// pending answer to the system's terminate request (termination.hpp).
#pragma once

#include "base/result.hpp"
#include "main/shared_state.hpp"
#include "platform/framework/app.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace quon_lumora::main {

// --- busy reports ----------------------------------------------------------------

void set_training_active(TrainingActive& flag, bool active);
// `kind` is "downloads", "shell_update" or "unsaved_transcript", exactly;
// any other kind changes nothing.
void set_renderer_activity(RendererActivity& activity, std::string_view kind, bool active);

struct RendererActivitySnapshot {
    bool downloads = false;
    bool shell_update = false;
    bool unsaved_transcript = false;
};

// False / all false when the state is not registered.
bool training_is_active(const platform::AppHandle& app);
RendererActivitySnapshot current_renderer_activity(const platform::AppHandle& app);
bool installer_is_running(const platform::AppHandle& app);
bool backend_update_is_running(const platform::AppHandle& app);

// --- the process-wide confirmation state -------------------------------------

struct QuitConfirmationFlags {
    bool awaiting = false;
    bool reply_pending = false;
};

std::mutex& quit_confirmation_mutex();
QuitConfirmationFlags& quit_confirmation_flags_unlocked();

// Runs `change` on the flags under their lock. The lock is never held across
// a thread start, a dialog, a clean-up or a reply.
template <class F>
auto with_quit_confirmation_state(F&& change) {
    std::lock_guard lock(quit_confirmation_mutex());
    return change(quit_confirmation_flags_unlocked());
}

// Handed to the confirmation thread by whoever set `awaiting`. Destroying an
// armed guard clears both flags, so they are cleared on every way out,
// including a thread that never started.
class QuitGuard {
public:
    static QuitGuard armed() { return QuitGuard(true); }
    QuitGuard(QuitGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
    QuitGuard& operator=(QuitGuard&&) = delete;
    QuitGuard(const QuitGuard&) = delete;
    ~QuitGuard();

    // Clears both flags and disarms; answers whether a terminate request
    // waits for the outcome.
    bool finish();

private:
    explicit QuitGuard(bool armed) : armed_(armed) {}
    bool armed_;
};

// --- the chain ---------------------------------------------------------------------

struct QuitConfirmation {
    std::string_view name;
    std::string_view title;
    std::string_view message;
    std::string_view negative;
};

inline constexpr std::string_view quit_anyway_label = "Quit anyway";

// The six dialogs, in the order they are asked.
const std::array<QuitConfirmation, 6>& quit_confirmations();

bool confirm_quit_during_install(const platform::AppHandle& app);
bool confirm_quit_during_update(const platform::AppHandle& app);
bool confirm_quit_during_shell_update(const platform::AppHandle& app);
bool confirm_quit_during_training(const platform::AppHandle& app);
bool confirm_quit_with_unsaved_transcript(const platform::AppHandle& app);
bool confirm_quit_during_downloads(const platform::AppHandle& app);

// Starts thread "request-quit": the dialogs, then on acceptance the child
// clean-up, then the guard's finish, the pending terminate reply and, when
// confirmed, `completion`. A failure to start it is returned; the guard is
// then destroyed with the work.
Status spawn_quit_confirmation(const platform::AppHandle& app, QuitGuard guard, std::function<void()> completion);

// A confirmed quit from the application menu or the tray. Main thread;
// returns at once.
void request_quit(const platform::AppHandle& app);

// Replaces the system's Quit item of the application menu with "app-quit".
Status setup_quit_menu(const platform::AppHandle& app);

inline constexpr std::string_view app_quit_id = "app-quit";

}  // namespace quon_lumora::main
