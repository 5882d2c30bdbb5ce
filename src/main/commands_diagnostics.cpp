// The support report command.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_collect_support_diagnostics(CommandCall& call) {
    auto snapshot = call.required_object("snapshot", "FrontendSupportSnapshot");
    if (!snapshot) return fail(snapshot.error());
    return not_available(call);
}

}  // namespace quon_lumora::main::ipc
