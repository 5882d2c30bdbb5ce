// The backend update and the managed repair: guarded, each stops and
// rechecks the backend before it changes the install.
#include "main/internal/ipc_handlers.hpp"
#include "supervision/managed_repair.hpp"
#include "supervision/timings.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_start_managed_repair(CommandCall& call) {
    QL_TRY_ASSIGN(auto force_installer, call.optional<bool>("forceInstaller"));
    supervision::MutationOptions options;
    options.install.watch = supervision::supervision_timings(call.app()).install_watch;
    options.place = call.arrival_place;
    return answer_status(supervision::start_managed_repair(call.app(), force_installer.value_or(false), options));
}

IpcAnswer handle_start_backend_update(CommandCall& call) {
    supervision::MutationOptions options;
    options.install.watch = supervision::supervision_timings(call.app()).install_watch;
    options.place = call.arrival_place;
    return answer_status(supervision::start_backend_update(call.app(), options));
}

}  // namespace quon_lumora::main::ipc
