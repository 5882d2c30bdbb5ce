// Commands of the desktop application's self-update and its policy.
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "install/desktop_update_policy.hpp"
#include "install/desktop_updater.hpp"
#include "install/desktop_updater_install_tree.hpp"
#include "main/app_config.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "main/internal/termination.hpp"
#include "main/internal/updater_plugin.hpp"
#include "platform/framework/command_args.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/test_switches.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quon_lumora::main::ipc {

namespace {

// Test builds only: the headless program may point the updater at a
// loopback release channel, a temporary install folder and the tests' own
// signing key, and take the other update mode (PROTOCOL.md). The GTK
// program never takes these settings; none, the build's own stand.
const Json* test_updater(const platform::AppHandle& app) {
    // The platform name is tested before the switches are read, so on other platforms the settings
    // have no effect even if present. A refusal text is logged on each call and does not by itself
    // decide the result. The returned pointer refers to the app's TestSwitches state, so callers
    // read it and do not own it.
    if (app.platform().name() != "headless") return nullptr;
    const auto& switches = *app.state<platform::TestSwitches>();
    if (!switches.updater_refusal.empty()) log::warn("{}", switches.updater_refusal);
    return switches.updater ? &*switches.updater : nullptr;
}

// A value that cannot be read and one that is absent both give nullopt. Callers then keep the
// setting they already have, so a bad test value does not fail the command.
std::optional<std::string> test_string(const Json& settings, std::string_view key) {
    auto value = json::optional_string(settings, key);
    if (!value || !*value) return std::nullopt;
    return **value;
}

// A test mode counts only if mode_from_name knows its name. With no test settings, no "mode" or an
// unknown name, control falls through to the build's own update_mode().
install::desktop_update_policy::DesktopUpdateMode update_mode_of(const platform::AppHandle& app) {
    if (const Json* settings = test_updater(app)) {
        if (auto name = test_string(*settings, "mode")) {
            if (auto mode = install::desktop_update_policy::mode_from_name(*name)) return *mode;
        }
    }
    return update_mode();
}

// Fills the settings from the build and the app first, then lets test settings replace single
// values. The order matters, since an override written earlier would be overwritten. The settings
// are built afresh for each use and not cached.
install::desktop_updater::UpdaterSettings updater_settings(const platform::AppHandle& app) {
    install::desktop_updater::UpdaterSettings settings;
    settings.mode = update_mode_of(app);
    settings.endpoints = app.context().updater_endpoints;
    settings.pubkey = app.context().updater_pubkey;
    settings.current_version = app.context().version;
    settings.lumora_dir = diagnostics::lumora_dir();
    const auto& executable = app.paths().executable;
    settings.install_dir = install::desktop_updater::install_folder_of(executable);
    // The path is relative to the install folder and follows the name of the running program: an
    // executable file named "app" gives "bin/app". A test install_dir changes the folder but not
    // this name.
    settings.required_file = "bin/" + executable.filename().string();
    if (const Json* test = test_updater(app)) {
        if (const auto* endpoints = json::present(*test, "endpoints"); endpoints != nullptr && endpoints->is_array()) {
            // A test list replaces the build's endpoints instead of adding to them. Entries that
            // are not strings are skipped, so ["a", 5, "b"] leaves two endpoints and an empty
            // array leaves none. If "endpoints" is not an array, the build's list stays.
            settings.endpoints.clear();
            for (const auto& endpoint : *endpoints) {
                if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
            }
        }
        if (auto dir = test_string(*test, "install_dir")) settings.install_dir = std::filesystem::path(*dir);
        if (auto key = test_string(*test, "pubkey")) settings.pubkey = *key;
    }
    return settings;
}

// Same scheme as updater_settings for the manual check: build values first, test values over them.
// The mode comes from update_mode_of in both, so the two kinds of check agree on it.
install::desktop_update_policy::ManualCheckSettings manual_check_settings(const platform::AppHandle& app) {
    install::desktop_update_policy::ManualCheckSettings settings;
    settings.mode = update_mode_of(app);
    settings.metadata_url = std::string(manual_update_metadata_url());
    settings.release_project_url = std::string(release_project_url());
    settings.current_version = app.context().version;
    if (const Json* test = test_updater(app)) {
        if (auto url = test_string(*test, "manual_url")) settings.metadata_url = *url;
        if (auto url = test_string(*test, "release_project_url")) settings.release_project_url = *url;
    }
    return settings;
}

}  // namespace

IpcAnswer handle_resume_desktop_update_cleanup(CommandCall& call) {
    reset_termination_cleanup(call.app());
    return answer_null();
}

IpcAnswer handle_desktop_update_cleanup_armed(CommandCall&) { return answer_json(termination_cleanup_armed()); }

// Reads the one DesktopUpdate the app holds. The check, download and install commands here work on
// that same object, which carries what one step found to the next. The plug-in's commands use
// separate objects, so their progress does not show here.
IpcAnswer handle_desktop_update_bundle_status(CommandCall& call) {
    return answer_json(install::desktop_updater::desktop_update_bundle_status(
        *call.app().state<install::desktop_updater::DesktopUpdate>()));
}

IpcAnswer handle_install_desktop_update(CommandCall& call) {
    const auto settings = updater_settings(call.app());
    return answer_status(install::desktop_updater::install_desktop_update(
        *call.app().state<install::desktop_updater::DesktopUpdate>(), settings));
}

IpcAnswer handle_download_desktop_update(CommandCall& call) {
    const auto& app = call.app();
    const auto settings = updater_settings(app);
    // The callback refers to the app handle by reference and is meant for the length of this
    // download; it must not be stored beyond the call.
    auto emit = [&app](const Json& payload) { app.emit(install::desktop_updater::download_event, payload); };
    return answer_status(install::desktop_updater::download_desktop_update(
        *app.state<install::desktop_updater::DesktopUpdate>(), settings, emit));
}

IpcAnswer handle_check_desktop_update(CommandCall& call) {
    const auto settings = updater_settings(call.app());
    QL_TRY_ASSIGN(auto found, install::desktop_updater::check_desktop_update(
                                  *call.app().state<install::desktop_updater::DesktopUpdate>(), settings));
    // An empty result is a successful check with nothing to offer, answered as null. A check that
    // failed has already returned its error above, so the page can tell the two apart.
    if (!found) return answer_null();
    return answer_json(std::move(*found));
}

IpcAnswer handle_desktop_update_policy(CommandCall& call) {
    const auto settings = manual_check_settings(call.app());
    // Answered from the settings alone; of these, only the mode and the project URL are used. The
    // version and the metadata URL matter to the manual check below.
    return answer_json(
        install::desktop_update_policy::desktop_update_policy(settings.mode, settings.release_project_url));
}

IpcAnswer handle_check_desktop_manual_update(CommandCall& call) {
    QL_TRY_ASSIGN(auto found,
                  install::desktop_update_policy::check_desktop_manual_update(manual_check_settings(call.app())));
    if (!found) return answer_null();
    return answer_json(std::move(*found));
}

}  // namespace quon_lumora::main::ipc

namespace quon_lumora::main {

using platform::Json;

namespace {

// The releases the plug-in's checks found, by the resource id the page
// holds. Each keeps its own self-update state, so a download or install
// through the plug-in acts on the release its check returned.
class CheckedReleases {
public:
    // Takes shared ownership of the release and hands out the next id under the lock, so checks
    // that finish at the same time get different ids. The first release gets 1, the second 2.
    std::uint32_t add(std::shared_ptr<install::desktop_updater::DesktopUpdate> update) {
        std::lock_guard lock(mutex_);
        const std::uint32_t rid = next_++;
        releases_.emplace(rid, std::move(update));
        return rid;
    }
    // Returns a shared pointer, not a reference into the map: the caller can go on using the
    // release after the lock is gone. An unknown id gives null, which release_arg turns into an
    // error.
    std::shared_ptr<install::desktop_updater::DesktopUpdate> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = releases_.find(rid);
        return it == releases_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<install::desktop_updater::DesktopUpdate>> releases_;
    // Starting at 1 leaves 0 out of the ids first handed out, so a page sending 0 gets the
    // unknown-resource error.
    std::uint32_t next_ = 1;
};

// The release a "rid" argument names; an id no check handed out is refused
// as the framework refuses any unknown resource.
Result<std::shared_ptr<install::desktop_updater::DesktopUpdate>> release_arg(const platform::Invocation& invocation,
                                                                             const CheckedReleases& releases) {
    QL_TRY_ASSIGN(auto value, platform::required(invocation, "rid"));
    // The range is tested on the 64-bit value before narrowing. Otherwise 4294967297 would shrink
    // to 1 and name the first release. Negative numbers, fractions and strings are refused here as
    // well.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
        return fail(platform::invalid_args(invocation, "rid", "expected u32"));
    }
    const auto rid = value->get<std::uint32_t>();
    auto release = releases.get(rid);
    if (!release) return fail("resource id " + std::to_string(rid) + " is invalid");
    return release;
}

// The updater's work waits on the network and the disk: it runs on the
// blocking pool and answers from there.
void answer_later(platform::AppHandle& app, platform::Invocation& invocation, std::function<Result<Json>()> body) {
    // The responder is moved out of the invocation because the work outlives the handler. It is
    // shared between the task and this function, since the last line needs it when no task could
    // be started. After this the invocation itself can no longer be used to answer.
    auto responder = std::make_shared<platform::Responder>(std::move(invocation.responder));
    auto started = app.runtime().try_spawn_blocking([responder, body = std::move(body)] {
        // A result has to exist before the try block; this placeholder is replaced by either the
        // body's result or the description of its exception.
        Result<Json> result = fail(std::string());
        try {
            result = body();
        } catch (...) {
            // Exceptions are caught inside the task so that the page still gets an answer; an
            // escaped one would leave its request waiting.
            result = fail(platform::describe_task_failure(std::current_exception()));
        }
        if (!result) {
            responder->respond(fail(result.error()));
        } else {
            responder->respond(platform::IpcReply(std::move(*result)));
        }
    });
    // If the task did not start, its own respond did not run, so the request is answered once on
    // either path.
    if (!started) responder->respond(fail(started.error()));
}

using ReleaseWork =
    std::function<Status(install::desktop_updater::DesktopUpdate&, const install::desktop_updater::UpdaterSettings&)>;

Status download(install::desktop_updater::DesktopUpdate& release,
                const install::desktop_updater::UpdaterSettings& settings) {
    // The page follows a plug-in download through a channel of its own,
    // which this framework does not carry; the progress goes nowhere.
    return install::desktop_updater::download_desktop_update(release, settings, [](const Json&) {});
}

Status install(install::desktop_updater::DesktopUpdate& release,
               const install::desktop_updater::UpdaterSettings& settings) {
    return install::desktop_updater::install_desktop_update(release, settings);
}

Status download_and_install(install::desktop_updater::DesktopUpdate& release,
                            const install::desktop_updater::UpdaterSettings& settings) {
    // A failed download returns here and the install is not attempted. Both steps get the same
    // release and settings, so the install finds what the download left in that release.
    QL_TRY(download(release, settings));
    return install(release, settings);
}

}  // namespace

// True when the mode is ManualLinuxPackage, or when self_update_off_reason gives no reason against
// self-update. In any other mode with a reason to be off, no check would reach the network and the
// answer is false.
bool update_checks_use_http(const platform::AppHandle& app) {
    const auto settings = ipc::updater_settings(app);
    return settings.mode == install::desktop_update_policy::DesktopUpdateMode::ManualLinuxPackage ||
           !install::desktop_updater::self_update_off_reason(settings);
}

platform::Plugin updater_plugin() {
    return platform::Plugin{
        "updater", [](platform::AppHandle& app) -> Status {
            // Said once, at start: every check of such a build answers why.
            auto settings = ipc::updater_settings(app);
            if (auto off = install::desktop_updater::self_update_off_reason(settings)) {
                log::info("Desktop self-update is off: {}.", *off);
            }
            // What killed runs left behind goes at start, off the main thread
            // (a staging folder is as large as the program).
            may_fail(app.runtime().try_spawn_blocking([settings = std::move(settings)] {
                install::desktop_updater::remove_abandoned_work_files(settings);
            }),
                     "work files left behind are removed at the next start");
            // The registry is shared by the handlers registered below, which keep it alive after
            // this setup function has returned. An id from a check can thus be used in a later
            // download or install.
            auto releases = std::make_shared<CheckedReleases>();
            // The check builds its updater from the configuration's settings
            // alone, exactly as "check_desktop_update" does.
            app.register_framework_command(
                "plugin:updater|check", [releases](platform::AppHandle& app, platform::Invocation& inv) {
                    // The app handle is copied into the job because the handler's reference may be
                    // gone when it runs. The settings are built inside the job, so each check uses
                    // those current at that moment.
                    answer_later(app, inv, [app, releases]() -> Result<Json> {
                        auto release = std::make_shared<install::desktop_updater::DesktopUpdate>();
                        QL_TRY_ASSIGN(auto found, install::desktop_updater::check_desktop_update(
                                                      *release, ipc::updater_settings(app)));
                        // Returning before add means a check that finds nothing uses up no id, and
                        // its release object is dropped.
                        if (!found) return Json(nullptr);
                        Json metadata = Json::object();
                        // The found update's fields are merged next to the id, so the page
                        // receives one flat object. It must send "rid" back to act on this
                        // release.
                        metadata["rid"] = releases->add(std::move(release));
                        for (auto& [key, value] : found->items()) metadata[key] = std::move(value);
                        return metadata;
                    });
                });
            // Makes a command handler out of a piece of release work, so the three commands below
            // share the lookup, the background run and the null answer on success.
            auto on_release = [releases](ReleaseWork work) {
                return [releases, work = std::move(work)](platform::AppHandle& app, platform::Invocation& inv) {
                    auto release = release_arg(inv, *releases);
                    // A bad id is answered straight away, without using the blocking pool. This
                    // has to happen before answer_later, which takes the responder out of the
                    // invocation.
                    if (!release) return platform::answer(inv, fail(release.error()));
                    // The job owns a share of the release, so the object lives until the work has
                    // ended.
                    answer_later(app, inv, [app, release = std::move(*release), work]() -> Result<Json> {
                        QL_TRY(work(*release, ipc::updater_settings(app)));
                        return Json(nullptr);
                    });
                };
            };
            app.register_framework_command("plugin:updater|download", on_release(download));
            app.register_framework_command("plugin:updater|install", on_release(install));
            app.register_framework_command("plugin:updater|download_and_install", on_release(download_and_install));
            return {};
        }};
}

}  // namespace quon_lumora::main
