#include "main/startup.hpp"

#include "account/vireth_account.hpp"
#include "backend/backend.hpp"
#include "backend/managed_cli.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "install/desktop_updater.hpp"
#include "install/install.hpp"
#include "install/staged_update.hpp"
#include "install/update.hpp"
#include "main/app_config.hpp"
#include "main/internal/csp.hpp"
#include "main/internal/login_item.hpp"
#include "main/internal/macos_tray.hpp"
#include "main/internal/quit.hpp"
#include "main/internal/search_path.hpp"
#include "main/internal/termination.hpp"
#include "main/internal/tray.hpp"
#include "main/internal/updater_plugin.hpp"
#include "main/internal/window.hpp"
#include "main/ipc_dispatch.hpp"
#include "main/log_file.hpp"
#include "main/shared_state.hpp"
#include "main/webview_cache.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_intents.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/framework/deep_link.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/single_instance.hpp"
#include "platform/framework/window_state.hpp"
#include "platform/posix/user.hpp"
#include "supervision/system_packages.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

namespace quon_lumora::main {

using platform::AppHandle;

std::optional<platform::AppContext> build_context_on_thread(const std::function<platform::AppContext()>& inner) {
    std::optional<platform::AppContext> context;
    bool panicked = false;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    auto started = platform::start_named_thread(
        "context",
        [&] {
            try {
                context = inner();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "creating the generated application context panicked: %s\n", e.what());
                panicked = true;
            } catch (...) {
                std::fprintf(stderr, "creating the generated application context panicked\n");
                panicked = true;
            }
            std::lock_guard lock(mutex);
            done = true;
            done_cv.notify_one();
        },
        8 * 1024 * 1024);
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
    if (panicked) return std::nullopt;
    return context;
}

int run_startup(const StartupSteps& steps) {
    steps.rebuild_search_path();
    steps.setup_logging();
    log::info("Vireth Lumora desktop app starting");

    auto context = build_context_on_thread(steps.inner);
    if (!context) return context_failure_exit_code;
    steps.extend_csp(*context);

    platform::Builder builder(steps.make_platform(), steps.args);
    steps.register_plugins(builder);
    steps.register_state(builder);
    steps.register_handlers(builder);

    auto app = builder.build(std::move(*context));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        std::fflush(stderr);
        std::abort();
    }
    return steps.run(*app);
}

Status run_setup(const SetupSteps& steps) {
    if (steps.finish_search_path) steps.finish_search_path();
    if (steps.resolve_launched_hidden()) steps.use_accessory_activation_policy();
    steps.initialize_close_to_tray();
    steps.reconcile_autostart_entry();
    if (auto cleanup = steps.legacy_cleanup_under_lock(); !cleanup) {
        log::warn("Legacy staged update cleanup deferred: {}", cleanup.error());
    }
    if (auto root_id = steps.ensure_installed_lumora_root_id(); !root_id) {
        log::warn("Desktop backend ownership id unavailable: {}", root_id.error());
    }
    QL_TRY(steps.setup_quit_menu());
    steps.setup_terminate_interception();
    QL_TRY(steps.setup_tray());
    return steps.setup_unix_termination_signals();
}

SetupSteps default_setup_steps(AppHandle& app) {
    SetupSteps steps;
    steps.finish_search_path = [] { finish_search_path_rebuild(); };
    steps.resolve_launched_hidden = [app] { return was_launched_hidden(app); };
    steps.use_accessory_activation_policy = [app] {
        app.post([app] {
            may_fail(app.platform().set_activation_policy(platform::ActivationPolicy::Accessory),
                     "a desktop without activation policies keeps the window as it is");
        });
    };
    steps.initialize_close_to_tray = [app] { initialize_close_to_tray(app); };
    steps.reconcile_autostart_entry = [app] { reconcile_autostart_entry(app); };
    steps.legacy_cleanup_under_lock = [] {
        return backend::with_lumora_runtime_launch_guard(
            [] { install::staged_update::reconcile_legacy_at_launch(diagnostics::lumora_dir()); });
    };
    steps.ensure_installed_lumora_root_id = [] {
        auto id = ownership::desktop_backend_owner::ensure_installed_lumora_root_id();
        return id ? Status{} : Status(std::unexpect, id.error());
    };
    steps.setup_quit_menu = [app] { return setup_quit_menu(app); };
    steps.setup_terminate_interception = [app] { setup_terminate_interception(app); };
    steps.setup_tray = [app] { return setup_tray(app); };
    steps.setup_unix_termination_signals = [app] { return setup_unix_termination_signals(app); };
    return steps;
}

void on_window_event(AppHandle& app, platform::Window& window, const platform::WindowEvent& event) {
    // Once window "main" is on screen, libcurl is opened in the background
    // when the page's update checks will need it, so that the first check
    // does not pay for it; a backend found by preflight opens it too
    // (commands_backend.cpp), and any other request opens it at its first
    // use. The set-up screen of a machine without a backend and without
    // update checks never carries it.
    static std::atomic<bool> looked{false};
    if (window.label() == "main" && !looked.load() && window.is_visible().value_or(false) && !looked.exchange(true) &&
        update_checks_use_http(app)) {
        http::open_library_in_background();
    }
    switch (event.kind) {
        case platform::WindowEventKind::CloseRequested: on_close_requested(app, window, event); break;
        case platform::WindowEventKind::DragDrop:
            app.state<native_files::native_intents::NativeIntakeState>()->note_dropped_paths(event.paths);
            break;
        default: break;
    }
}

void on_run_event(AppHandle& app, const platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEventKind::Exit:
            main::macos_tray::remove_appearance_observer(app);
            cleanup_child_processes(app);
            // The commands still running answer before the process ends
            // (bounded; the ones too late are answered that it quits).
            ipc::answer_calls_at_exit();
            break;
        case platform::RunEventKind::Reopen:
            if (!event.has_visible_windows) show_main_window(app);
            break;
        default: break;
    }
}

namespace {

// Plug-ins without a set-up step of their own here: their commands and
// facilities are the platform's.
platform::Plugin facility(std::string name) { return platform::Plugin{std::move(name), nullptr}; }

void register_plugins(platform::Builder& builder) {
    builder.plugin(platform::single_instance_plugin(
        [](AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }));
    builder.plugin(webview_cache_plugin());
    builder.plugin(platform::deep_link::deep_link_plugin());
    builder.plugin(autostart_plugin());
    builder.plugin(facility("process"));
    builder.plugin(facility("opener"));
    builder.plugin(facility("notification"));
    builder.plugin(platform::Plugin{"dialog", [](AppHandle& app) -> Status {
                                        // The named staged files of saves a killed process left go at start,
                                        // off the main thread.
                                        if (auto dir = app.paths().config_dir) {
                                            may_fail(app.runtime().try_spawn_blocking([dir = *dir] {
                                                native_files::native_file_dialogs::remove_abandoned_staged_files(dir);
                                            }),
                                                     "staged files left behind are removed at the next start");
                                        }
                                        return {};
                                    }});
    builder.plugin(updater_plugin());
    builder.plugin(facility("clipboard-manager"));
    builder.plugin(platform::window_state::window_state_plugin());
}

void register_state(platform::Builder& builder, const supervision::SupervisionTimings& timings,
                    const platform::TestSwitches& switches) {
    builder.manage(std::make_shared<supervision::SupervisionTimings>(timings));
    builder.manage(std::make_shared<platform::TestSwitches>(switches));
    diagnostics::DiagnosticsOptions diagnostics_options;
    diagnostics_options.app_version = std::string(package_version);
    builder.manage(diagnostics::new_diagnostics_state(std::move(diagnostics_options)));
    builder.manage(std::make_shared<install::InstallProcess>());
    builder.manage(std::make_shared<supervision::SystemPackagesProcess>());
    builder.manage(std::make_shared<TrainingActive>());
    builder.manage(std::make_shared<RendererActivity>());
    builder.manage(native_files::native_intents::new_native_intake_state());
    builder.manage(backend::new_backend_state());
    builder.manage(std::make_shared<ShutdownFlag>());
    builder.manage(std::make_shared<install::update::UpdateProcess>());
    builder.manage(std::make_shared<install::desktop_updater::DesktopUpdate>());
    builder.manage(std::make_shared<CloseToTrayState>());
    builder.manage(std::make_shared<native_files::native_file_dialogs::ChatImportRegistry>());
    builder.manage(std::make_shared<account::VirethAccountState>());
}

void register_handlers(platform::Builder& builder) {
    builder.invoke_handler(ipc::dispatch_ipc_command);
    builder.setup([](AppHandle& app) -> Status {
        QL_TRY(run_setup(default_setup_steps(app)));
        // A backend already installed means requests to it soon (its health
        // while the interface comes up, sign-in, exports): libcurl is opened
        // in the background now, as preflight would once it had run its
        // probes, so that the first of them does not wait for the open.
        if (backend::find_morvane_binary()) http::open_library_in_background();
        // Tests fail a set-up that has run, to see what its failure does.
        const std::string& failure = app.state<platform::TestSwitches>()->setup_failure;
        if (!failure.empty()) return fail(failure);
        return {};
    });
    builder.on_window_event(on_window_event);
}

}  // namespace

StartupSteps default_startup_steps(int argc, char** argv, PlatformFactory make_platform,
                                   const supervision::SupervisionTimings& timings,
                                   const platform::TestSwitches& switches) {
    StartupSteps steps;
    // The login shell runs while logging, the context, the plug-ins and the
    // window come up; its PATH is set at the start of the set-up hook,
    // before anything of the program's own starts a child.
    steps.rebuild_search_path = [] { start_search_path_rebuild(); };
    steps.setup_logging = [] { setup_logging(posix::home_dir()); };
    steps.inner = [] { return inner(); };
    steps.extend_csp = [](platform::AppContext& context) {
        extend_csp_with_hf_endpoints(context, ownership::desktop_backend_owner::recorded_hf_endpoints());
    };
    steps.args.assign(argv, argv + argc);
    steps.make_platform = std::move(make_platform);
    steps.register_plugins = register_plugins;
    steps.register_state = [timings, switches](platform::Builder& builder) {
        register_state(builder, timings, switches);
    };
    steps.register_handlers = register_handlers;
    steps.run = [](platform::App& app) -> int { app.run(on_run_event); };
    return steps;
}

int main_entry(int argc, char** argv, PlatformFactory make_platform, const supervision::SupervisionTimings& timings,
               const platform::TestSwitches& switches) {
    // A reader that went away (the driver of the headless protocol, the
    // terminal of the log) must not end the program before its clean-up:
    // writes fail with EPIPE instead. Children start with the default.
    ::signal(SIGPIPE, SIG_IGN);
    return run_startup(default_startup_steps(argc, argv, std::move(make_platform), timings, switches));
}

}  // namespace quon_lumora::main
