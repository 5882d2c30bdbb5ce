// Commands of diagnostics, installation and updates, and account sign-in.
#include "main/ipc_handlers.hpp"
#include "main/termination.hpp"
#include "vireth_account.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_collect_support_diagnostics(CommandCall& call) {
    // The snapshot is decoded first, so a missing or malformed one is answered with its own error,
    // and only a well-formed one reaches the general answer below.
    auto snapshot = call.required_object("snapshot", "FrontendSupportSnapshot");
    if (!snapshot) return fail(snapshot.error());
    return not_available(call);
}

// Needs neither arguments nor the app: the reset reaches its state without a handle, so it does
// not depend on which window calls. It reports no result, hence the null.
IpcAnswer handle_resume_desktop_update_cleanup(CommandCall&) {
    reset_termination_cleanup();
    return answer_null();
}

// The crash clean-up is armed in every state the interface can see.
IpcAnswer handle_desktop_update_cleanup_armed(CommandCall&) { return answer_json(true); }

// The handlers are declared from the rows of the command table, so a command that is only answered
// as not available still keeps a definition here for as long as its row stands.
IpcAnswer handle_desktop_update_bundle_status(CommandCall& call) { return not_available(call); }

IpcAnswer handle_install_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_download_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_desktop_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_desktop_update_policy(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_desktop_manual_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_cancel_pending_elevation(CommandCall& call) { return not_available(call); }

IpcAnswer handle_vireth_account_sign_out(CommandCall& call) { return not_available(call); }

// The answer is null whether or not a sign-in was waiting, so the interface may send this without
// first asking for the state.
IpcAnswer handle_vireth_account_cancel_sign_in(CommandCall& call) {
    call.app().state<vireth_account::VirethAccountState>()->cancel_waiting_sign_ins();
    return answer_null();
}

IpcAnswer handle_vireth_account_sign_in(CommandCall& call) { return not_available(call); }

IpcAnswer handle_vireth_account_status(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
