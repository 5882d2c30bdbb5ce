// The handlers of the command table, declared from its rows and defined in
// the commands_*.cpp of the subsystem that owns the body: each decodes its
// arguments, applies the main-window rule where it holds, and calls its body.
#pragma once

#include "main/ipc_dispatch.hpp"

namespace quon_lumora::main::ipc {

#define QUON_LUMORA_DECLARE_HANDLER(name, mode, order) IpcAnswer handle_##name(CommandCall& call);
QUON_LUMORA_COMMANDS(QUON_LUMORA_DECLARE_HANDLER)
#undef QUON_LUMORA_DECLARE_HANDLER

}  // namespace quon_lumora::main::ipc
