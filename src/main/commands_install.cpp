// The installer's commands: the guarded install and the elevation hand-off.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_start_install(CommandCall& call) { return not_available(call); }

IpcAnswer handle_cancel_pending_elevation(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
