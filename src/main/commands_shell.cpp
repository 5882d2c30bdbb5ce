// Commands whose bodies belong to the shell itself: activity reports,
// window, relaunch, tray and login-item preferences, layout markers.
#include "main/app_layout.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "main/internal/login_item.hpp"
#include "main/internal/quit.hpp"
#include "main/internal/relaunch.hpp"
#include "main/internal/tray.hpp"
#include "main/internal/webview_permissions.hpp"
#include "main/internal/window.hpp"
#include "main/shared_state.hpp"
#include "platform/framework/platform.hpp"

namespace quon_lumora::main::ipc {

// The flag is required: a call without it fails before the shared state is touched, so a malformed
// report cannot change what was last recorded.
IpcAnswer handle_set_training_active(CommandCall& call) {
    QL_TRY_ASSIGN(auto active, call.required<bool>("active"));
    set_training_active(*call.app().state<TrainingActive>(), active);
    return answer_null();
}

IpcAnswer handle_set_renderer_activity(CommandCall& call) {
    // Both arguments are decoded before the state is looked up, so a report is applied with its
    // kind and its flag or not at all. The kind is passed on as the caller wrote it; this handler
    // does not check it against a list.
    QL_TRY_ASSIGN(auto kind, call.required<std::string>("kind"));
    QL_TRY_ASSIGN(auto active, call.required<bool>("active"));
    set_renderer_activity(*call.app().state<RendererActivity>(), kind, active);
    return answer_null();
}

// This query and the next carry no main-window check, so they answer whichever window asks.
IpcAnswer handle_has_saved_window_state(CommandCall& call) { return answer_json(has_saved_window_state(call.app())); }

IpcAnswer handle_was_launched_hidden(CommandCall& call) { return answer_json(was_launched_hidden(call.app())); }

// The outcome is passed back through answer_status, so a marker that could not be set reaches the
// caller as a failure. The clearing command below does the same.
IpcAnswer handle_mark_in_app_relaunch(CommandCall& call) { return answer_status(mark_in_app_relaunch(call.app())); }

IpcAnswer handle_clear_in_app_relaunch(CommandCall& call) { return answer_status(clear_in_app_relaunch(call.app())); }

// The answer is null in every case: showing the window reports no result to this handler.
IpcAnswer handle_reveal_main_window(CommandCall& call) {
    show_main_window(call.app());
    return answer_null();
}

// Where the platform always hides a closed window the preference is not
// configurable: the interface hides the setting when it reads null.
IpcAnswer handle_get_close_to_tray(CommandCall& call) {
    if (!call.app().platform().close_to_tray_is_configurable()) return answer_null();
    return answer_json(close_to_tray_enabled(call.app()));
}

IpcAnswer handle_set_close_to_tray(CommandCall& call) {
    // Decoded before the platform is asked, so a call without "enabled" gets the argument error
    // even where the preference cannot be changed.
    QL_TRY_ASSIGN(auto enabled, call.required<bool>("enabled"));
    if (!call.app().platform().close_to_tray_is_configurable()) {
        return fail("Close to system tray is only configurable on Windows and Linux");
    }
    // Storing comes before the answer and ends the call on failure, so success is never reported
    // for a choice that was not recorded.
    QL_TRY(store_close_to_tray_preference(call.app(), enabled));
    // Reads the preference back instead of echoing the argument, so the interface shows the value
    // in force.
    return answer_json(close_to_tray_enabled(call.app()));
}

IpcAnswer handle_get_launch_at_login(CommandCall& call) {
    // A failed lookup is answered as an error and not as false, so the interface can tell "off"
    // from "unknown".
    QL_TRY_ASSIGN(auto enabled, autostart_enabled(call.app()));
    return answer_json(enabled);
}

IpcAnswer handle_set_launch_at_login(CommandCall& call) {
    QL_TRY_ASSIGN(auto enabled, call.required<bool>("enabled"));
    // The answer is the state that set_launch_at_login returns, which need not be assumed equal to
    // the requested one.
    QL_TRY_ASSIGN(auto now, set_launch_at_login(call.app(), enabled));
    return answer_json(now);
}

IpcAnswer handle_set_tray_server_status(CommandCall& call) {
    QL_TRY_ASSIGN(auto status, call.required<std::string>("status"));
    set_tray_server_status(call.app(), status);
    return answer_null();
}

// The calling window is passed along with the app, so the reset is made for the window that asked.
IpcAnswer handle_reset_microphone_permission(CommandCall& call) {
    return answer_status(main::webview_permissions::reset_microphone_permission(call.app(), call.window()));
}

// The layout commands work on the calling window, so the check ahead of them keeps another window
// from changing or reading the main window's marker.
IpcAnswer handle_reset_app_window_layout_initialized(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_status(main::app_layout::reset_app_window_layout_initialized(call.window(), call.app()));
}

IpcAnswer handle_mark_app_window_layout_initialized(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_status(main::app_layout::mark_app_window_layout_initialized(call.window(), call.app()));
}

IpcAnswer handle_has_initialized_app_window_layout(CommandCall& call) {
    QL_TRY(call.require_main_window());
    // Unlike the two commands above, this one has a value to return, so a failure is split off
    // first and only a real true or false becomes JSON.
    QL_TRY_ASSIGN(auto initialized, main::app_layout::has_initialized_app_window_layout(call.window(), call.app()));
    return answer_json(initialized);
}

}  // namespace quon_lumora::main::ipc
