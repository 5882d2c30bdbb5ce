// Keeps the tray glyph in step with the menu bar's appearance: black on a
// light menu bar, white on a dark one. The observer lives in a main-thread
// slot from the end of the tray set-up until the event loop exits.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quon_lumora::main::macos_tray {

// Observes the appearance of the tray's status button.
class TrayAppearanceObserver {
public:
    // Registers with the button; the first notification runs before this
    // returns, so the explicit glyph is applied at once.
    static std::shared_ptr<TrayAppearanceObserver> create(std::shared_ptr<platform::StatusButton> button,
                                                          std::shared_ptr<platform::TrayIcon> tray);
    ~TrayAppearanceObserver();
    TrayAppearanceObserver(const TrayAppearanceObserver&) = delete;
    TrayAppearanceObserver& operator=(const TrayAppearanceObserver&) = delete;

    void observe_appearance();
    std::optional<bool> last_dark() const { return last_dark_; }

private:
    TrayAppearanceObserver(std::shared_ptr<platform::StatusButton> button, std::shared_ptr<platform::TrayIcon> tray)
        : tray_handle_(std::move(tray)), status_button_(std::move(button)) {}

    std::shared_ptr<platform::TrayIcon> tray_handle_;
    std::shared_ptr<platform::StatusButton> status_button_;
    std::optional<bool> last_dark_;
    bool observing_ = false;
};

inline constexpr const char* no_status_button_text = "AppKit did not expose the tray status button";

Status install_appearance_observer(const platform::AppHandle& app, const std::shared_ptr<platform::TrayIcon>& tray);
void remove_appearance_observer(const platform::AppHandle& app);

// The observer in the slot, for tests; none when empty.
std::shared_ptr<TrayAppearanceObserver> installed_observer();

}  // namespace quon_lumora::main::macos_tray
