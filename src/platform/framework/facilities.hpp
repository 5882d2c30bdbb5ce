// What the shell asks of the desktop around its window: menus and the tray,
// message dialogs, the activation policy, the system's terminate request,
// the login item and the saved geometry of a window. The types live here;
// `Platform` (platform.hpp) and `Window` (app.hpp) offer the operations.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quon_lumora::platform {

// The text of a facility a platform does not offer.
inline std::string facility_unsupported_text() { return "not supported on this platform"; }

// ---------------------------------------------------------------------------
// Menus

// One item of a menu. Its label and enabled flag may change while the menu
// is shown; the platform that shows it listens for those changes. Safe to
// use from any thread.
class MenuItem {
public:
    using Observer = std::function<void(const MenuItem&)>;

    MenuItem(std::string id, std::string text, bool enabled = true, std::optional<std::string> accelerator = {});
    static std::shared_ptr<MenuItem> separator();

    const std::string& id() const { return id_; }
    bool is_separator() const { return separator_; }
    const std::optional<std::string>& accelerator() const { return accelerator_; }
    std::string text() const;
    bool enabled() const;

    Status set_text(std::string text);
    Status set_enabled(bool enabled);

    // The platform's listener; replaces an earlier one.
    void observe(Observer observer);

private:
    void notify();

    std::string id_;
    std::optional<std::string> accelerator_;
    bool separator_ = false;
    mutable std::mutex mutex_;
    std::string text_;
    bool enabled_ = true;
    Observer observer_;
};

struct Submenu;
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<Submenu>>;

struct Submenu {
    std::string text;
    std::vector<MenuEntry> entries;
};

struct Menu {
    std::vector<MenuEntry> entries;
};

// Called with the id of the chosen item, on the main thread.
using MenuEventHandler = std::function<void(const std::string& id)>;

// ---------------------------------------------------------------------------
// Tray

// Raw RGBA, 8 bits a channel, straight alpha, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An image laid out as RgbaImage whose pixels are the program's own
// read-only data, there for its whole run: the toolkit is handed them as
// they are, so they are never copied onto the heap.
struct EmbeddedRgbaImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

struct TraySpec {
    std::optional<std::string> id;
    std::vector<std::shared_ptr<MenuItem>> menu;
    std::string tooltip;
    RgbaImage icon;
    bool icon_is_template = false;
    // A themed icon the desktop draws in place of `icon` where its theme
    // has one; `icon` stays the fallback. Empty for none.
    std::string icon_name;
    MenuEventHandler on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// The status item's button whose appearance (light or dark menu bar) the
// tray glyph follows. Main thread only.
class StatusButton {
public:
    virtual ~StatusButton() = default;
    // The best match for the current appearance among `names`, in the
    // order given; none when none fits.
    virtual std::optional<std::string> best_appearance_match(const std::vector<std::string>& names) const = 0;
    // Calls `changed` on every change of the appearance; with `initial` also
    // once before returning. One observer at a time.
    virtual void observe_appearance(std::function<void()> changed, bool initial) = 0;
    virtual void stop_observing_appearance() = 0;
};

inline constexpr const char* appearance_light = "NSAppearanceNameAqua";
inline constexpr const char* appearance_dark = "NSAppearanceNameDarkAqua";

// A tray icon; it stays registered with the platform for the life of the
// process once built.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_icon(const RgbaImage& image, bool is_template) = 0;
    // The themed icon the desktop prefers to the pixels; empty for none. A
    // platform without themed tray icons keeps the pixels alone.
    virtual Status set_icon_name(const std::string& name) {
        (void)name;
        return {};
    }
    // The native status item's button; none when the platform has none.
    virtual std::shared_ptr<StatusButton> status_button() = 0;

    // The tray component's setters for the page. A platform overrides what
    // it offers; the others keep the value nowhere and succeed, as a
    // desktop whose tray has no such property does.
    virtual Status set_tooltip(const std::optional<std::string>& tooltip) {
        (void)tooltip;
        return {};
    }
    virtual Status set_title(const std::optional<std::string>& title) {
        (void)title;
        return {};
    }
    virtual Status set_visible(bool visible) {
        (void)visible;
        return {};
    }
    // Replaces the menu; `on_event` receives the ids of its items.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual Status set_menu(std::optional<Menu> menu, MenuEventHandler on_event) {
        (void)menu;
        (void)on_event;
        return {};
    }

    // Whether the desktop shows the icon now. A platform whose desktop
    // shows every tray icon answers true.
    virtual bool shown_by_desktop() const { return true; }
    // Calls `settled` once, on the main thread: with true as soon as the
    // desktop shows the icon, with false when `patience` has passed first.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual void when_shown_or_after(std::chrono::milliseconds patience, std::function<void(bool shown)> settled) {
        (void)patience;
        settled(true);
    }
};

// ---------------------------------------------------------------------------
// Notifications

struct NotificationSpec {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;  // a themed icon name or a file path
};

// ---------------------------------------------------------------------------
// Dialogs

enum class MessageLevel { Info, Warning, Error };

// A message dialog without a parent window with two buttons.
struct MessageDialogSpec {
    std::string title;
    std::string message;
    MessageLevel level = MessageLevel::Info;
    std::string ok_label = "OK";
    std::string cancel_label = "Cancel";
};

// ---------------------------------------------------------------------------
// Application

// Regular: a Dock icon (a taskbar entry); accessory: none.
enum class ActivationPolicy { Regular, Accessory };

// The answer to the system's request to terminate the application.
enum class TerminateReply : unsigned { Cancel = 0, Now = 1, Later = 2 };
using TerminateHandler = std::function<TerminateReply()>;

enum class TerminateInterception { Installed, NoDelegate, AlreadyHandled };

// How the login item starts the program.
struct AutostartConfig {
    std::string app_name;
    std::filesystem::path executable;
    std::vector<std::string> args;
};

// ---------------------------------------------------------------------------
// Window geometry, as the window-state file keeps it: the inner size in
// physical pixels and the outer position.

struct WindowGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
};

// Which parts of a saved state a restore applies.
struct GeometryParts {
    bool size = true;
    bool position = true;
    bool maximized = true;
};

}  // namespace quon_lumora::platform
