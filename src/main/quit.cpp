/*
 * Decides whether the app may quit while work is in progress. The interface's busy reports and the
 * process states feed six checks, each of which asks a warning dialog only when its work is
 * active. A quit request sets a process-wide awaiting flag and runs the checks on a thread of
 * their own, with a QuitGuard that clears the flag however the thread ends. Once all agree, the
 * child processes are cleaned up, a pending termination request gets its answer, and the
 * completion ends the app.
 */
#include "main/internal/quit.hpp"

#include "base/log.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "main/internal/termination.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/runtime.hpp"

#include <exception>

namespace quon_lumora::main {

using platform::AppHandle;

// --- busy reports ----------------------------------------------------------------

void set_training_active(TrainingActive& flag, bool active) {
    std::lock_guard lock(flag.mutex);
    flag.active = active;
}

// Reports of an unknown kind are dropped without an error, and the other two flags keep their
// values.
void set_renderer_activity(RendererActivity& activity, std::string_view kind, bool active) {
    std::lock_guard lock(activity.mutex);
    if (kind == "downloads") {
        activity.downloads = active;
    } else if (kind == "shell_update") {
        activity.shell_update = active;
    } else if (kind == "unsaved_transcript") {
        activity.unsaved_transcript = active;
    }
}

// State that was not registered counts as idle, here and in the three queries below, so it never
// holds up a quit.
bool training_is_active(const AppHandle& app) {
    auto flag = app.try_state<TrainingActive>();
    if (!flag) return false;
    std::lock_guard lock(flag->mutex);
    return flag->active;
}

// Copies the flags under the lock, so that a caller can show a dialog afterwards without holding
// the mutex and blocking the next activity report.
RendererActivitySnapshot current_renderer_activity(const AppHandle& app) {
    auto activity = app.try_state<RendererActivity>();
    if (!activity) return {};
    std::lock_guard lock(activity->mutex);
    return RendererActivitySnapshot{activity->downloads, activity->shell_update, activity->unsaved_transcript};
}

bool installer_is_running(const AppHandle& app) {
    auto state = app.try_state<install::InstallProcess>();
    return state && install::is_install_running(*state);
}

bool backend_update_is_running(const AppHandle& app) {
    auto state = app.try_state<install::update::UpdateProcess>();
    return state && install::update::is_update_running(*state);
}

// --- the process-wide confirmation state -------------------------------------

std::mutex& quit_confirmation_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Takes no lock itself: the caller must hold quit_confirmation_mutex() for as long as it uses the
// reference.
QuitConfirmationFlags& quit_confirmation_flags_unlocked() {
    static QuitConfirmationFlags flags;
    return flags;
}

// Covers the paths that never reach finish(), such as a thread that did not start. Without the
// reset, awaiting would stay set and request_quit() would ignore every later request.
QuitGuard::~QuitGuard() {
    if (!armed_) return;
    with_quit_confirmation_state([](QuitConfirmationFlags& flags) { flags = {}; });
}

bool QuitGuard::finish() {
    // Disarmed first, so that the destructor cannot later wipe the flags of a newer request.
    armed_ = false;
    // Reading and clearing happen in one call under the shared state: with awaiting and
    // reply_pending both set, this returns true and leaves default flags, so the reply is claimed
    // once.
    return with_quit_confirmation_state([](QuitConfirmationFlags& flags) {
        const bool pending = flags.reply_pending;
        flags = {};
        return pending;
    });
}

// --- the chain ---------------------------------------------------------------------

const std::array<QuitConfirmation, 6>& quit_confirmations() {
    // The confirm functions below pick their entry by position, 0 to 5, so a reordered or inserted
    // row must be matched there or a check shows another one's text.
    static const std::array<QuitConfirmation, 6> table{{
        {"confirm_quit_during_install", "Installation in progress",
         "Vireth Lumora is still installing. Quitting now stops it part-way and leaves the installation incomplete, "
         "so it will need to be repaired before it can start.",
         "Keep installing"},
        {"confirm_quit_during_update", "Update in progress",
         "Vireth Lumora is still updating. Quitting now stops it part-way and leaves the installation incomplete, so "
         "it will need to be repaired before it can start.",
         "Keep updating"},
        {"confirm_quit_during_shell_update", "Update in progress",
         "The app update is still installing. Quitting now interrupts the installer part-way and can leave the app "
         "half-updated.",
         "Keep updating"},
        {"confirm_quit_during_training", "Training in progress",
         "Training is starting or still running. Quitting now can stop the run and lose progress since the last "
         "checkpoint.",
         "Keep training"},
        {"confirm_quit_with_unsaved_transcript", "Unsaved transcript",
         "A transcript could not be saved. Download a copy before quitting to keep it.", "Keep open"},
        {"confirm_quit_during_downloads", "Downloads in progress",
         "Downloads are still running. Quitting now stops the backend and cancels the downloads in progress.",
         "Keep downloading"},
    }};
    return table;
}

namespace {

// Asks one warning dialog; true only when "Quit anyway" was chosen. A dialog
// that cannot be shown counts as a refusal: quitting must not skip a warning.
bool ask(const AppHandle& app, std::size_t index) {
    const auto& c = quit_confirmations()[index];
    platform::MessageDialogSpec spec;
    spec.title = std::string(c.title);
    spec.message = std::string(c.message);
    spec.level = platform::MessageLevel::Warning;
    spec.ok_label = std::string(quit_anyway_label);
    spec.cancel_label = std::string(c.negative);
    auto answer = app.platform().show_message_dialog(spec);
    if (!answer) {
        log::warn("Could not show the quit confirmation \"{}\": {}", c.title, answer.error());
        return false;
    }
    return *answer;
}

}  // namespace

// True means the quit may go on: an idle installer passes without a dialog, a running one needs
// "Quit anyway". The five checks below follow the same pattern.
bool confirm_quit_during_install(const AppHandle& app) { return !installer_is_running(app) || ask(app, 0); }

bool confirm_quit_during_update(const AppHandle& app) { return !backend_update_is_running(app) || ask(app, 1); }

bool confirm_quit_during_shell_update(const AppHandle& app) {
    return !current_renderer_activity(app).shell_update || ask(app, 2);
}

bool confirm_quit_during_training(const AppHandle& app) { return !training_is_active(app) || ask(app, 3); }

bool confirm_quit_with_unsaved_transcript(const AppHandle& app) {
    return !current_renderer_activity(app).unsaved_transcript || ask(app, 4);
}

bool confirm_quit_during_downloads(const AppHandle& app) {
    return !current_renderer_activity(app).downloads || ask(app, 5);
}

namespace {

void run_confirmation(const AppHandle& app, QuitGuard& guard, const std::function<void()>& completion) {
    bool confirmed = false;
    bool failed = false;
    try {
        // The first refusal ends the chain. With training and downloads both active, the training
        // dialog comes first, and the downloads dialog appears only if that one is accepted. Each
        // state is read when its turn comes, so downloads that end while an earlier dialog is open
        // are not asked about.
        confirmed = confirm_quit_during_install(app) && confirm_quit_during_update(app) &&
                    confirm_quit_during_shell_update(app) && confirm_quit_during_training(app) &&
                    confirm_quit_with_unsaved_transcript(app) && confirm_quit_during_downloads(app);
        // Runs only after the last check agreed, since it cannot be undone by a later refusal. An
        // exception here turns the answer into a refusal.
        if (confirmed) cleanup_child_processes(app);
    } catch (const std::exception& e) {
        log::error("The quit confirmation failed: {}", e.what());
        failed = true;
        confirmed = false;
    } catch (...) {
        log::error("The quit confirmation failed");
        failed = true;
        confirmed = false;
    }
    // A waiting termination request is answered on refusal and failure too, not just on consent.
    // The flags are already clear by then, so a new request can start its own round.
    if (guard.finish()) reply_to_termination_request(app, confirmed);
    if (failed || !confirmed) return;
    if (completion) completion();
}

}  // namespace

Status spawn_quit_confirmation(const AppHandle& app, QuitGuard guard, std::function<void()> completion) {
    // Shared ownership keeps the closure copyable, which a captured move-only guard would prevent.
    auto shared_guard = std::make_shared<QuitGuard>(std::move(guard));
    auto started = platform::start_named_thread(
        "request-quit",
        [app, shared_guard, completion = std::move(completion)] { run_confirmation(app, *shared_guard, completion); });
    // On failure the closure, and with it the last reference to the guard,
    // is gone once `start_named_thread` returns.
    return started;
}

void request_quit(const AppHandle& app) {
    // Test and set happen in one step, so of two simultaneous requests just one opens the dialogs.
    const bool already = with_quit_confirmation_state([](QuitConfirmationFlags& flags) {
        if (flags.awaiting) return true;
        flags.awaiting = true;
        return false;
    });
    if (already) {
        log::info("Quit already awaiting confirmation, ignoring the repeat request");
        return;
    }
    // If the thread does not start, the armed guard is destroyed with the closure and the next
    // request is accepted again.
    auto started = spawn_quit_confirmation(app, QuitGuard::armed(), [app] { app.exit(0); });
    if (!started) log::warn("Could not spawn the quit thread: {}", started.error());
}

Status setup_quit_menu(const AppHandle& app) {
    auto menu = app.platform().default_app_menu(app.context());
    if (menu.entries.empty()) return {};
    auto* first = std::get_if<std::shared_ptr<platform::Submenu>>(&menu.entries.front());
    // A default menu without a leading submenu is left alone, and that counts as success.
    if (first == nullptr || !*first) return {};
    auto& app_submenu = **first;
    // The last entry gives way to an item with our own id, so that choosing it goes through
    // request_quit() and its checks.
    if (!app_submenu.entries.empty()) app_submenu.entries.pop_back();
    app_submenu.entries.emplace_back(
        std::make_shared<platform::MenuItem>(std::string(app_quit_id), "Quit Vireth Lumora", true, "CmdOrCtrl+Q"));
    return app.platform().set_app_menu(std::move(menu), [app](const std::string& id) {
        if (id == app_quit_id) request_quit(app);
    });
}

}  // namespace quon_lumora::main
