// Commands of the desktop application's self-update and its policy.
#include "desktop_update_policy.hpp"
#include "desktop_updater.hpp"
#include "desktop_updater/install_tree.hpp"
#include "diagnostics/mod.hpp"
#include "json_strict.hpp"
#include "log.hpp"
#include "main/app_config.hpp"
#include "main/ipc_handlers.hpp"
#include "main/termination.hpp"

#include <cstdlib>

namespace quon_lumora::main::ipc {

namespace {

// Test-only: the headless program may point the updater at a loopback
// release channel and a temporary install folder (PROTOCOL.md). The key
// stays the configured one, and the GTK program never reads this.
constexpr const char* test_updater_env = "QUON_LUMORA_TEST_UPDATER";

void apply_test_updater(desktop_updater::UpdaterSettings& settings) {
    const char* text = std::getenv(test_updater_env);
    if (text == nullptr) return;
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
        log::warn("Ignoring {}: not a JSON object", test_updater_env);
        return;
    }
    if (const auto* endpoints = json::present(*parsed, "endpoints"); endpoints != nullptr && endpoints->is_array()) {
        settings.endpoints.clear();
        for (const auto& endpoint : *endpoints) {
            if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto dir = json::optional_string(*parsed, "install_dir"); dir && *dir) {
        settings.install_dir = std::filesystem::path(**dir);
    }
}

desktop_updater::UpdaterSettings updater_settings(const platform::AppHandle& app) {
    desktop_updater::UpdaterSettings settings;
    settings.endpoints = app.context().updater_endpoints;
    settings.pubkey = app.context().updater_pubkey;
    settings.current_version = app.context().version;
    settings.lumora_dir = diagnostics::lumora_dir();
    const auto& executable = app.paths().executable;
    settings.install_dir = desktop_updater::install_folder_of(executable);
    settings.required_file = "bin/" + executable.filename().string();
    if (app.platform().name() == "headless") apply_test_updater(settings);
    return settings;
}

}  // namespace

IpcAnswer handle_resume_desktop_update_cleanup(CommandCall&) {
    reset_termination_cleanup();
    return answer_null();
}

IpcAnswer handle_desktop_update_cleanup_armed(CommandCall&) { return answer_json(termination_cleanup_armed()); }

IpcAnswer handle_desktop_update_bundle_status(CommandCall& call) {
    return answer_json(desktop_updater::desktop_update_bundle_status(*call.app().state<desktop_updater::DesktopUpdate>()));
}

IpcAnswer handle_install_desktop_update(CommandCall& call) {
    const auto settings = updater_settings(call.app());
    return answer_status(
        desktop_updater::install_desktop_update(*call.app().state<desktop_updater::DesktopUpdate>(), settings));
}

IpcAnswer handle_download_desktop_update(CommandCall& call) {
    const auto& app = call.app();
    const auto settings = updater_settings(app);
    auto emit = [&app](const Json& payload) { app.emit(desktop_updater::download_event, payload); };
    return answer_status(
        desktop_updater::download_desktop_update(*app.state<desktop_updater::DesktopUpdate>(), settings, emit));
}

IpcAnswer handle_check_desktop_update(CommandCall& call) {
    const auto settings = updater_settings(call.app());
    auto found = desktop_updater::check_desktop_update(*call.app().state<desktop_updater::DesktopUpdate>(), settings);
    if (!found) return fail(found.error());
    if (!*found) return answer_null();
    return answer_json(std::move(**found));
}

IpcAnswer handle_desktop_update_policy(CommandCall&) {
    return answer_json(
        desktop_update_policy::desktop_update_policy(desktop_update_policy::build_mode, release_project_url));
}

IpcAnswer handle_check_desktop_manual_update(CommandCall& call) {
    desktop_update_policy::ManualCheckSettings settings;
    settings.mode = desktop_update_policy::build_mode;
    settings.metadata_url = std::string(manual_update_metadata_url);
    settings.release_project_url = std::string(release_project_url);
    settings.current_version = call.app().context().version;
    auto found = desktop_update_policy::check_desktop_manual_update(settings);
    if (!found) return fail(found.error());
    if (!*found) return answer_null();
    return answer_json(std::move(**found));
}

}  // namespace quon_lumora::main::ipc
