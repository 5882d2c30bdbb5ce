// The installer's commands: the guarded install and the end of a pending
// elevation the user declined.
#include "diagnostics/state.hpp"
#include "install/install.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "supervision/server_control.hpp"
#include "supervision/system_packages.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_start_install(CommandCall& call) {
    return answer_status(supervision::start_install(call.app(), {}, call.arrival_place));
}

IpcAnswer handle_cancel_pending_elevation(CommandCall& call) {
    const auto& app = call.app();
    // A package install still waiting for the user's authorization ends too.
    if (auto packages = app.try_state<supervision::SystemPackagesProcess>())
        supervision::stop_package_install(*packages);
    (void)install::record_pending_elevation_canceled(*app.state<install::InstallProcess>(),
                                                     *app.state<diagnostics::DiagnosticsSnapshot>());
    return answer_null();
}

}  // namespace quon_lumora::main::ipc
