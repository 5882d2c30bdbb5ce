// Commands whose bodies belong to the shell itself: activity reports,
// window, relaunch, tray and login-item preferences, layout markers.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_set_training_active(CommandCall& call) {
    auto active = call.required<bool>("active");
    if (!active) return fail(active.error());
    return not_available(call);
}

IpcAnswer handle_set_renderer_activity(CommandCall& call) {
    auto kind = call.required<std::string>("kind");
    if (!kind) return fail(kind.error());
    auto active = call.required<bool>("active");
    if (!active) return fail(active.error());
    return not_available(call);
}

IpcAnswer handle_has_saved_window_state(CommandCall& call) { return not_available(call); }

IpcAnswer handle_was_launched_hidden(CommandCall& call) { return not_available(call); }

IpcAnswer handle_mark_in_app_relaunch(CommandCall& call) { return not_available(call); }

IpcAnswer handle_clear_in_app_relaunch(CommandCall& call) { return not_available(call); }

IpcAnswer handle_reveal_main_window(CommandCall& call) { return not_available(call); }

// On this platform the preference is not configurable: the interface hides
// the setting when it reads null.
IpcAnswer handle_get_close_to_tray(CommandCall&) { return answer_null(); }

IpcAnswer handle_set_close_to_tray(CommandCall& call) {
    auto enabled = call.required<bool>("enabled");
    if (!enabled) return fail(enabled.error());
    return fail("Close to system tray is only configurable on Windows and Linux");
}

IpcAnswer handle_get_launch_at_login(CommandCall& call) { return not_available(call); }

IpcAnswer handle_set_launch_at_login(CommandCall& call) {
    auto enabled = call.required<bool>("enabled");
    if (!enabled) return fail(enabled.error());
    return not_available(call);
}

IpcAnswer handle_set_tray_server_status(CommandCall& call) {
    auto status = call.required<std::string>("status");
    if (!status) return fail(status.error());
    return not_available(call);
}

IpcAnswer handle_reset_microphone_permission(CommandCall& call) { return not_available(call); }

IpcAnswer handle_reset_app_window_layout_initialized(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

IpcAnswer handle_mark_app_window_layout_initialized(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

IpcAnswer handle_has_initialized_app_window_layout(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

}  // namespace quon_lumora::main::ipc
