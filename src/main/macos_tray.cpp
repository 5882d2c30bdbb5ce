/*
 * Keeps the tray icon's glyph in step with the light or dark look of its status button. An
 * observer built by create() listens to the button and redraws through the tray handle when the
 * look flips. One static slot owns the installed observer: installing fills it, removal empties
 * it, and the observer's destructor ends the observation.
 */
#include "main/internal/macos_tray.hpp"

#include "base/log.hpp"
#include "main/internal/tray.hpp"

#include <future>

namespace quon_lumora::main::macos_tray {

namespace {

// The slot belongs to the main thread, which alone touches it.
std::shared_ptr<TrayAppearanceObserver>& observer_slot() {
    static std::shared_ptr<TrayAppearanceObserver> slot;
    return slot;
}

}  // namespace

std::shared_ptr<TrayAppearanceObserver> TrayAppearanceObserver::create(std::shared_ptr<platform::StatusButton> button,
                                                                       std::shared_ptr<platform::TrayIcon> tray) {
    std::shared_ptr<TrayAppearanceObserver> observer(new TrayAppearanceObserver(std::move(button), std::move(tray)));
    std::weak_ptr<TrayAppearanceObserver> weak = observer;
    // Set before the registration, so that the destructor also withdraws an observation whose
    // set-up was cut short by an exception.
    observer->observing_ = true;
    observer->status_button_->observe_appearance(
        [weak] {
            if (auto self = weak.lock()) self->observe_appearance();
        },
        true);
    // The initial notification above may not reach a half-built observer
    // through the weak handle; apply the glyph now in that case.
    if (!observer->last_dark_) observer->observe_appearance();
    return observer;
}

TrayAppearanceObserver::~TrayAppearanceObserver() {
    if (observing_ && status_button_) status_button_->stop_observing_appearance();
}

void TrayAppearanceObserver::observe_appearance() {
    const auto match = status_button_->best_appearance_match({platform::appearance_light, platform::appearance_dark});
    // No match counts as light.
    const bool dark = match && *match == platform::appearance_dark;
    // Repeat notifications stop here: with last_dark_ false, another light result returns, while a
    // dark one goes on to set both icon and name.
    if (last_dark_ && *last_dark_ == dark) return;
    last_dark_ = dark;
    const auto& glyph = dark ? main::dark_tray_glyph() : main::light_tray_glyph();
    auto set = tray_handle_->set_icon(glyph, false);
    if (set) set = tray_handle_->set_icon_name(dark ? main::dark_tray_icon_name : main::light_tray_icon_name);
    if (!set) {
        // Forgetting the look makes the next notification try again, even if it reports the same
        // one.
        last_dark_.reset();
        log::warn("Failed to update the macOS tray appearance: {}", set.error());
    }
}

Status install_appearance_observer(const platform::AppHandle& app, const std::shared_ptr<platform::TrayIcon>& tray) {
    auto install = [app, tray]() -> bool {
        if (!app.on_main_thread()) return false;
        auto button = tray->status_button();
        if (!button) return false;
        observer_slot() = TrayAppearanceObserver::create(std::move(button), tray);
        return true;
    };
    bool installed = false;
    // Waiting on the future from the main thread would block the very thread that has to run the
    // posted closure.
    if (app.on_main_thread()) {
        installed = install();
    } else {
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        app.post([promise, install] { promise->set_value(install()); });
        installed = future.get();
    }
    if (!installed) return fail(no_status_button_text);
    return {};
}

void remove_appearance_observer(const platform::AppHandle& app) {
    if (!app.on_main_thread()) {
        log::warn("Could not remove the macOS tray appearance observer off the main thread");
        return;
    }
    // The slot is empty before this reference goes, so the destructor cannot run while the slot
    // still names the observer.
    auto observer = std::move(observer_slot());
    observer_slot().reset();
    observer.reset();
}

std::shared_ptr<TrayAppearanceObserver> installed_observer() { return observer_slot(); }

}  // namespace quon_lumora::main::macos_tray
