// Commands of backend supervision, ownership and preflight.
#include "backend/backend.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "main/shared_state.hpp"
#include "ownership/desktop_auth.hpp"
#include "ownership/preflight/preflight.hpp"
#include "supervision/command_order.hpp"
#include "supervision/health_watchdog.hpp"
#include "supervision/port_validation.hpp"
#include "supervision/server_control.hpp"
#include "supervision/stop.hpp"
#include "supervision/timings.hpp"

#include <fmt/format.h>

#include <exception>

namespace quon_lumora::main::ipc {

namespace {

// The adopted backend's health watchdog, with the started flag set so its
// start-up grace does not apply.
void start_adopted_backend_watchdog(const platform::AppHandle& app, std::uint64_t generation) {
    // The claim on the watchdog belongs to one backend generation, so the same number goes to the
    // spawn and, if that fails, to the release of the claim. The failure is logged and not
    // returned: preflight goes on without a watchdog.
    if (auto watching = supervision::spawn_health_watchdog(app, generation, true); !watching) {
        // No watchdog runs, so the claim must not keep a later one out.
        log::warn("Desktop preflight: could not start the adopted backend's health watchdog: {}", watching.error());
        backend::clear_adopted_watchdog_if_current(*app.state<backend::BackendProcess>(), generation);
    }
}

}  // namespace

IpcAnswer handle_desktop_auth(CommandCall& call) {
    const auto& app = call.app();
    ownership::desktop_auth::DesktopAuthOptions options;
    // The options borrow the app's runtime by pointer and live for this call alone, so they must
    // not be kept by the code that receives them.
    options.preflight.sweep.runtime = &app.runtime();
    QL_TRY_ASSIGN(auto answer,
                  ownership::desktop_auth::desktop_auth(*app.state<backend::BackendProcess>(),
                                                        *app.state<diagnostics::DiagnosticsSnapshot>(), options));
    return answer_json(ownership::desktop_auth::to_json(answer));
}

IpcAnswer handle_install_system_packages(CommandCall& call) {
    // Decoding comes first: a missing or wrongly typed list is answered as a failure before any
    // install work starts.
    QL_TRY_ASSIGN(auto packages, call.required<std::vector<std::string>>("packages"));
    const platform::AppHandle& app = call.app();
    // The task gets its own copies of the app handle and the package list, and the command's
    // answer waits for its result.
    return answer_status(
        app.runtime().block_on([app, packages] { return supervision::install_system_packages(app, packages); }));
}

IpcAnswer handle_native_path_leases_usable(CommandCall& call) {
    // Two outcomes are kept apart here: a failed query is the command's failure, while "not
    // usable" is a successful answer of false.
    QL_TRY_ASSIGN(auto usable, backend::native_path_leases_usable(*call.app().state<backend::BackendProcess>()));
    return answer_json(Json(usable));
}

IpcAnswer handle_open_models_dir(CommandCall& call) {
    QL_TRY_ASSIGN(auto path, call.required<std::string>("path"));
    // The window rule comes after the decoding and before the folder is opened. A call from
    // another window with a good path is refused here, with nothing opened.
    QL_TRY(call.require_main_window());
    return answer_status(supervision::open_models_dir(call.app().platform(), call.window(), path));
}

IpcAnswer handle_open_logs_dir(CommandCall& call) {
    QL_TRY(call.require_main_window());
    // The folder comes from diagnostics::home_dir() and not from the page, so this command has no
    // key to decode.
    return answer_status(supervision::open_logs_dir(call.app().platform(), call.window(), diagnostics::home_dir()));
}

IpcAnswer handle_get_server_logs(CommandCall& call) {
    return answer_json(Json(supervision::get_server_logs(*call.app().state<backend::BackendProcess>())));
}

IpcAnswer handle_check_health(CommandCall& call) {
    QL_TRY_ASSIGN(auto port, call.required<std::uint16_t>("port"));
    const std::uint16_t checked = port;
    // A check that could not be carried out is returned as a failure; a completed one answers true
    // or false. A page must therefore treat an error and false as different answers.
    QL_TRY_ASSIGN(const auto healthy,
                  call.app().runtime().block_on([checked] { return supervision::check_health(checked); }));
    return answer_json(Json(healthy));
}

// Stops the backend in the order in which commands arrived, not the order in which their threads
// got to run. It shares that order with the start commands through arrival_place, wait_turn and
// pass.
IpcAnswer handle_stop_server(CommandCall& call) {
    auto backend = call.app().state<backend::BackendProcess>();
    auto shutdown = call.app().state<ShutdownFlag>();
    // The diagnostics state is optional here: without it get() hands stop_server a null pointer
    // and the stop still goes ahead.
    auto diagnostics = call.app().try_state<diagnostics::DiagnosticsSnapshot>();
    auto place = call.arrival_place;
    try {
        // A start sent before this stop is stopped by it, whichever task ran first.
        supervision::wait_turn(place);
        auto stopped = call.app().runtime().block_on([backend, shutdown, diagnostics] {
            return supervision::stop_server(*backend, *shutdown, diagnostics.get());
        });
        // The turn is passed after the stop has finished, so a command that arrived later does not
        // overlap with it. The result is only looked at afterwards, which means a stop that
        // reports failure passes the turn too.
        supervision::pass(place);
        return answer_status(stopped);
    } catch (const std::exception& error) {
        // An exception from the task is turned into an ordinary failed answer with its text, so it
        // does not leave the handler.
        return fail(fmt::format("stop backend task failed: {}", error.what()));
    }
}

namespace {

// Common path of both start commands, which differ in the StartCommand they pass. It takes its
// turn by arrival, runs the start on the runtime and waits for the result. With a start followed
// by a stop, the stop waits in its own wait_turn until the start has called pass.
IpcAnswer start_on_blocking_pool(CommandCall& call, std::uint16_t port, supervision::StartCommand which) {
    const platform::AppHandle app = call.app();
    auto place = call.arrival_place;
    supervision::wait_turn(place);
    auto started = app.runtime().block_on(
        [app, port, which] { return supervision::start_server_command(app, port, which); });
    // The result is held in a variable rather than returned at once, so a start that reports
    // failure still lets the next command have its turn.
    supervision::pass(place);
    return answer_status(started);
}

}  // namespace

IpcAnswer handle_start_managed_server(CommandCall& call) {
    QL_TRY_ASSIGN(auto port, call.required<std::uint16_t>("port"));
    return start_on_blocking_pool(call, port, supervision::StartCommand::StartManagedServer);
}

IpcAnswer handle_start_server(CommandCall& call) {
    QL_TRY_ASSIGN(auto port, call.required<std::uint16_t>("port"));
    return start_on_blocking_pool(call, port, supervision::StartCommand::StartServer);
}

IpcAnswer handle_desktop_preflight(CommandCall& call) {
    const auto& app = call.app();
    ownership::preflight::PreflightOptions options;
    options.sweep.runtime = &app.runtime();
    // Preflight receives the watchdog start as a callback and supplies the generation itself. The
    // callback owns a copy of the app handle and returns nothing, so a watchdog that fails to
    // start does not change the preflight result.
    auto start_watchdog = [app](std::uint64_t generation) { start_adopted_backend_watchdog(app, generation); };
    QL_TRY_ASSIGN(auto result, ownership::preflight::desktop_preflight(
                                   *app.state<backend::BackendProcess>(), *app.state<ShutdownFlag>(),
                                   *app.state<diagnostics::DiagnosticsSnapshot>(), start_watchdog, options));
    // A backend means HTTP requests to it soon (health, sign-in, exports):
    // libcurl is opened now, in the background, rather than on their path.
    if (result.disposition != diagnostics::DesktopPreflightDisposition::NotInstalled)
        http::open_library_in_background();
    return answer_json(ownership::preflight::result_to_json(result));
}

IpcAnswer handle_check_install_status(CommandCall& call) {
    // The limit is read before the task is made and copied into it, so the check needs no access
    // to the app.
    const auto limit = supervision::supervision_timings(call.app()).install_check_limit;
    return answer_json(
        Json(call.app().runtime().block_on([limit] { return supervision::check_install_status(limit); })));
}

}  // namespace quon_lumora::main::ipc
