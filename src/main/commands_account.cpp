// Commands of the account sign-in.
#include "main/ipc_handlers.hpp"
#include "vireth_account.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_vireth_account_sign_out(CommandCall& call) { return not_available(call); }

IpcAnswer handle_vireth_account_cancel_sign_in(CommandCall& call) {
    call.app().state<vireth_account::VirethAccountState>()->cancel_waiting_sign_ins();
    return answer_null();
}

IpcAnswer handle_vireth_account_sign_in(CommandCall& call) { return not_available(call); }

IpcAnswer handle_vireth_account_status(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
