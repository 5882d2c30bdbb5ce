// Commands of the desktop application's self-update and its policy.
#include "main/ipc_handlers.hpp"
#include "main/termination.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_resume_desktop_update_cleanup(CommandCall&) {
    reset_termination_cleanup();
    return answer_null();
}

// The crash clean-up is armed in every state the interface can see.
IpcAnswer handle_desktop_update_cleanup_armed(CommandCall&) { return answer_json(true); }

IpcAnswer handle_desktop_update_bundle_status(CommandCall& call) { return not_available(call); }

IpcAnswer handle_install_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_download_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_desktop_update_policy(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_desktop_manual_update(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
