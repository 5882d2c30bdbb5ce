// Commands of backend supervision, ownership and preflight.
#include "main/ipc_handlers.hpp"
#include "process/backend.hpp"

namespace quon_lumora::main::ipc {

IpcAnswer handle_desktop_auth(CommandCall& call) { return not_available(call); }

IpcAnswer handle_install_system_packages(CommandCall& call) {
    auto packages = call.required<std::vector<std::string>>("packages");
    if (!packages) return fail(packages.error());
    return fail("Elevated package install is only supported on Linux");
}

IpcAnswer handle_native_path_leases_usable(CommandCall& call) {
    auto usable = process::native_path_leases_usable(*call.app().state<process::BackendProcess>());
    if (!usable) return fail(usable.error());
    return answer_json(Json(*usable));
}

IpcAnswer handle_start_managed_repair(CommandCall& call) {
    auto force_installer = call.optional<bool>("forceInstaller");
    if (!force_installer) return fail(force_installer.error());
    return not_available(call);
}

IpcAnswer handle_start_backend_update(CommandCall& call) { return not_available(call); }

IpcAnswer handle_open_models_dir(CommandCall& call) {
    auto path = call.required<std::string>("path");
    if (!path) return fail(path.error());
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

IpcAnswer handle_open_logs_dir(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

IpcAnswer handle_get_server_logs(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_health(CommandCall& call) {
    auto port = call.required<std::uint16_t>("port");
    if (!port) return fail(port.error());
    return not_available(call);
}

IpcAnswer handle_stop_server(CommandCall& call) { return not_available(call); }

IpcAnswer handle_start_managed_server(CommandCall& call) {
    auto port = call.required<std::uint16_t>("port");
    if (!port) return fail(port.error());
    return not_available(call);
}

IpcAnswer handle_start_server(CommandCall& call) {
    auto port = call.required<std::uint16_t>("port");
    if (!port) return fail(port.error());
    return not_available(call);
}

IpcAnswer handle_start_install(CommandCall& call) { return not_available(call); }

IpcAnswer handle_desktop_preflight(CommandCall& call) { return not_available(call); }

IpcAnswer handle_check_install_status(CommandCall& call) { return not_available(call); }

}  // namespace quon_lumora::main::ipc
