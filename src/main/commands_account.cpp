// Commands of the account sign-in.
#include "account/browser_sign_in.hpp"
#include "account/callback_server.hpp"
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "account/vireth_account.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/test_switches.hpp"

namespace quon_lumora::main::ipc {

namespace {

// Collects what the account code needs from the desktop into one value, built anew for each
// command. The callbacks hold their own copy of the app handle, so they do not depend on the
// caller's reference.
account::AccountEnv account_env(const platform::AppHandle& app) {
    account::AccountEnv env;
    env.config_dir = app.paths().config_dir;
    const auto& switches = *app.state<platform::TestSwitches>();
    env.service = account::service_with(switches.account_service_url, switches.account_client_key);
    // The result of the opening goes back to the account code, which can then react when no
    // browser could be opened.
    env.open_url = [app](const std::string& url) { return app.platform().open_url(url); };
    env.show_sign_in_address = [app](const account::Json& payload) {
        app.emit(account::sign_in_address_event, payload);
    };
    env.show_code_refused = [app](const account::Json& payload) {
        app.emit(account::sign_in_code_refused_event, payload);
    };
    // Windows are touched on the main thread only; a missing window is fine.
    env.focus_main_window = [app] {
        // The window is looked up inside the posted task, so one closed before the task runs is
        // found as null there. The three steps are independent: a failed unminimize still lets
        // show and set_focus run.
        app.post([app] {
            platform::Window* window = app.get_window("main");
            if (window == nullptr) return;
            may_fail(window->unminimize(), "the user can bring the window up from the indicator");
            may_fail(window->show(), "the user can bring the window up from the indicator");
            may_fail(window->set_focus(), "the desktop decides about focus; the window is shown either way");
        });
    };
    return env;
}

// A failed status becomes the command's failure; a good one is answered as its JSON form. Sign-in
// and status share this, so the page gets one shape from both.
IpcAnswer status_answer(const Result<account::AccountStatus>& status) {
    QL_TRY(status);
    return answer_json(status->to_json());
}

}  // namespace

IpcAnswer handle_vireth_account_sign_out(CommandCall& call) {
    auto state = call.app().state<account::VirethAccountState>();
    auto env = account_env(call.app());
    // Capturing by reference works because block_on returns after the work has ended, while state
    // and env are still on this stack. Sign-out reports no failure, hence the plain null.
    call.app().runtime().block_on([&] { account::sign_out(*state, env); });
    return answer_null();
}

IpcAnswer handle_vireth_account_cancel_sign_in(CommandCall& call) {
    // Acts on the same shared account state that a running sign-in command uses, and does not go
    // through block_on.
    call.app().state<account::VirethAccountState>()->cancel_waiting_sign_ins();
    return answer_null();
}

IpcAnswer handle_vireth_account_sign_in(CommandCall& call) {
    auto state = call.app().state<account::VirethAccountState>();
    auto env = account_env(call.app());
    return status_answer(call.app().runtime().block_on([&] { return account::sign_in(*state, env); }));
}

IpcAnswer handle_vireth_account_status(CommandCall& call) {
    auto state = call.app().state<account::VirethAccountState>();
    auto env = account_env(call.app());
    return status_answer(call.app().runtime().block_on([&] { return account::account_status(*state, env); }));
}

}  // namespace quon_lumora::main::ipc
