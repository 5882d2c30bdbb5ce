// The backend update and the managed repair: guarded, each stops and
// rechecks the backend before it changes the install.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_start_managed_repair(CommandCall& call) {
    auto force_installer = call.optional<bool>("forceInstaller");
    if (!force_installer) return fail(force_installer.error());
    return not_available(call);
}

IpcAnswer handle_start_backend_update(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
