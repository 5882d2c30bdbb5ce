// A platform for unit tests of the shell's logic: tasks run at once on the
// calling thread, message dialogs are answered from a script, and what the
// shell asked for (dialogs, exit requests, menus, tray, replies) is recorded.
#pragma once

#include "platform/framework/platform.hpp"
#include "support/deadlines.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::testing {

struct FakeRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<bool> dialog_answers;
    std::vector<platform::MessageDialogSpec> dialogs;
    std::optional<int> exit_code;
    std::vector<bool> termination_replies;
    std::optional<platform::Menu> app_menu;
    platform::MenuEventHandler app_menu_handler;
    std::optional<platform::Menu> default_menu;  // replaces the platform's default when set
    std::vector<std::string> activation_policies;
    std::vector<std::pair<std::string, platform::Json>> events;
    std::optional<std::string> tray_failure;

    // Waits until `done` holds, for at most `limit`. Conditions outside
    // this record (the shell's own flags) are re-checked every few
    // milliseconds, since nothing notifies about them.
    template <class F>
    bool wait(F done, std::chrono::milliseconds limit = WAIT_DEADLINE) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed.wait_for(lock, std::chrono::milliseconds(2));
        }
        return true;
    }
};

class FakeWindow final : public platform::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    Status show() override {
        visible = true;
        return {};
    }
    Status hide() override {
        visible = false;
        return {};
    }
    Status unminimize() override { return {}; }
    Status set_focus() override { return {}; }
    Result<bool> is_visible() const override { return visible; }
    Result<bool> is_minimized() const override { return false; }
    Result<std::string> url() const override { return page_url; }

    bool visible = false;
    std::string page_url = "lumora://localhost/index.html";

private:
    std::string label_;
};

class FakePlatform final : public platform::Platform {
public:
    explicit FakePlatform(std::shared_ptr<FakeRecord> record) : record_(std::move(record)) {}

    std::string_view name() const override { return "fake"; }
    int run(const platform::AppContext&, platform::PlatformHooks) override { return 0; }
    void post(platform::Task task) override { task(); }
    bool on_main_thread() const override { return true; }
    void request_exit(int code) override;
    void emit(const std::string& event, const platform::Json& payload) override;
    platform::Window* window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }

    Status set_activation_policy(platform::ActivationPolicy policy) override;
    platform::Menu default_app_menu(const platform::AppContext& context) override;
    Status set_app_menu(platform::Menu menu, platform::MenuEventHandler on_event) override;
    Result<std::shared_ptr<platform::TrayIcon>> create_tray(platform::TraySpec spec) override;
    Result<bool> show_message_dialog(const platform::MessageDialogSpec& spec) override;
    Status reply_to_termination_request(bool terminate) override;

    FakeWindow main_{"main"};

private:
    std::shared_ptr<FakeRecord> record_;
};

// An application on the fake platform with the shell's shared state.
struct FakeApp {
    std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
    platform::AppHandle app;
    FakePlatform* platform = nullptr;
};

FakeApp make_fake_app();

}  // namespace quon_lumora::testing
