/*
 * Keeps what the shell asks of its platform in a FakeRecord that the test shares, and builds an
 * application around that platform. The methods that touch the record hold its mutex, and those
 * that report exits, events, dialogs and termination replies also notify `changed`, so a waiting
 * test wakes at once. Showing a message dialog is the step that can block, until the test has
 * supplied an answer.
 */
#include "support/fake_platform.hpp"

#include "backend/backend.hpp"
#include "diagnostics/state.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "main/shared_state.hpp"

namespace quon_lumora::testing {

void FakePlatform::request_exit(int code) {
    std::lock_guard lock(record_->mutex);
    // The first code wins: after request_exit(3) and request_exit(0) the record still holds 3.
    if (!record_->exit_code) record_->exit_code = code;
    record_->changed.notify_all();
}

void FakePlatform::emit(const std::string& event, const platform::Json& payload) {
    std::lock_guard lock(record_->mutex);
    record_->events.emplace_back(event, payload);
    record_->changed.notify_all();
}

Status FakePlatform::set_activation_policy(platform::ActivationPolicy policy) {
    std::lock_guard lock(record_->mutex);
    record_->activation_policies.push_back(policy == platform::ActivationPolicy::Regular ? "regular" : "accessory");
    return {};
}

platform::Menu FakePlatform::default_app_menu(const platform::AppContext& context) {
    {
        // The lock ends with this block, because the mutex is not recursive: a base class call
        // that came back to a locking method here would otherwise deadlock.
        std::lock_guard lock(record_->mutex);
        if (record_->default_menu) return *record_->default_menu;
    }
    return Platform::default_app_menu(context);
}

Status FakePlatform::set_app_menu(platform::Menu menu, platform::MenuEventHandler on_event) {
    std::lock_guard lock(record_->mutex);
    record_->app_menu = std::move(menu);
    record_->app_menu_handler = std::move(on_event);
    return {};
}

namespace {

// Takes any icon and offers no status button, so code that asks for one gets null.
class FakeTray final : public platform::TrayIcon {
public:
    Status set_icon(const platform::RgbaImage&, bool) override { return {}; }
    std::shared_ptr<platform::StatusButton> status_button() override { return nullptr; }
};

}  // namespace

Result<std::shared_ptr<platform::TrayIcon>> FakePlatform::create_tray(platform::TraySpec) {
    std::lock_guard lock(record_->mutex);
    // A test sets `tray_failure` beforehand to send the shell down its path for a tray that cannot
    // be made.
    if (record_->tray_failure) return fail(*record_->tray_failure);
    return std::static_pointer_cast<platform::TrayIcon>(std::make_shared<FakeTray>());
}

Result<bool> FakePlatform::show_message_dialog(const platform::MessageDialogSpec& spec) {
    std::unique_lock lock(record_->mutex);
    // The dialog is recorded before the wait, so a test on another thread can see it and then push
    // its answer under the mutex, which the wait releases. Answers are used from the front: with
    // {true, false} queued, the first dialog gets true and the second false.
    record_->dialogs.push_back(spec);
    record_->changed.notify_all();
    // A test that scripts no answer for this dialog answers it later.
    record_->changed.wait(lock, [&] { return !record_->dialog_answers.empty(); });
    const bool answer = record_->dialog_answers.front();
    record_->dialog_answers.pop_front();
    return answer;
}

Status FakePlatform::reply_to_termination_request(bool terminate) {
    std::lock_guard lock(record_->mutex);
    record_->termination_replies.push_back(terminate);
    record_->changed.notify_all();
    return {};
}

FakeApp make_fake_app() {
    FakeApp fake;
    auto platform = std::make_unique<FakePlatform>(fake.record);
    // The plain pointer is taken before the move below empties `platform`; it does not own the
    // object.
    fake.platform = platform.get();
    platform::Builder builder(std::move(platform), {"quon-lumora"});
    builder.manage(diagnostics::new_diagnostics_state());
    builder.manage(std::make_shared<install::InstallProcess>());
    builder.manage(std::make_shared<main::TrainingActive>());
    builder.manage(std::make_shared<main::RendererActivity>());
    builder.manage(backend::new_backend_state());
    builder.manage(std::make_shared<ShutdownFlag>());
    builder.manage(std::make_shared<install::update::UpdateProcess>());
    platform::AppContext context;
    context.product_name = "Vireth Lumora";
    context.identifier = "ai.quon.lumora";
    context.version = "2026.9.18";
    auto app = builder.build(std::move(context));
    if (app) fake.app = app->handle();
    return fake;
}

}  // namespace quon_lumora::testing
