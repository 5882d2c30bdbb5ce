// The desktop around the headless window: application menu, tray, message
// dialogs, the system's terminate request, activation policy and window
// geometry, all recorded, and the control lines that stand in for the user
// and the system (PROTOCOL.md, "Control lines").
#include "base/log.hpp"
#include "platform/headless/headless_platform.hpp"

#include <fmt/format.h>

namespace quon_lumora::platform::headless {

namespace {

// A separator is described by its flag alone. The "accelerator" key is left out, not set to null,
// when the item has none.
Json describe_item(const MenuItem& item) {
    if (item.is_separator()) return Json{{"separator", true}};
    Json out{{"id", item.id()}, {"text", item.text()}, {"enabled", item.enabled()}};
    if (item.accelerator()) out["accelerator"] = *item.accelerator();
    return out;
}

// Keeps the menu's order and calls itself for each submenu, so the nesting of the JSON mirrors
// that of the menu.
Json describe_entries(const std::vector<MenuEntry>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) {
        if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
            out.push_back(describe_item(**item));
        } else {
            const auto& submenu = *std::get<std::shared_ptr<Submenu>>(entry);
            out.push_back(Json{{"submenu", submenu.text}, {"items", describe_entries(submenu.entries)}});
        }
    }
    return out;
}

// Searches depth first in menu order, so the first of two items with the same id wins. Submenus
// are searched but never returned themselves. The pointer is borrowed from the entries and must
// not be used once the menu is replaced or reset.
const MenuItem* find_item(const std::vector<MenuEntry>& entries, std::string_view id) {
    for (const auto& entry : entries) {
        if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
            if (!(*item)->is_separator() && (*item)->id() == id) return item->get();
        } else if (const auto* found = find_item(std::get<std::shared_ptr<Submenu>>(entry)->entries, id)) {
            return found;
        }
    }
    return nullptr;
}

// Which glyph an icon is: every visible pixel black, every one white, or
// anything else.
std::string glyph_kind(const RgbaImage& image) {
    // Both start true and each visible pixel can only rule one or both out, so a single grey pixel
    // makes the glyph "other".
    bool black = true;
    bool white = true;
    bool any = false;
    // The bound i + 3 leaves out an incomplete last pixel: with 10 bytes the loop reads pixels at
    // 0 and 4 and stops at 8.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        if (image.rgba[i + 3] == 0) continue;
        any = true;
        const bool is_black = image.rgba[i] == 0 && image.rgba[i + 1] == 0 && image.rgba[i + 2] == 0;
        const bool is_white = image.rgba[i] == 255 && image.rgba[i + 1] == 255 && image.rgba[i + 2] == 255;
        black = black && is_black;
        white = white && is_white;
    }
    // This has to come first: without a visible pixel, black and white are both still true and the
    // icon would pass for "black".
    if (!any) return "empty";
    if (black) return "black";
    if (white) return "white";
    return "other";
}

std::string level_name(MessageLevel level) {
    switch (level) {
        case MessageLevel::Info: return "info";
        case MessageLevel::Warning: return "warning";
        case MessageLevel::Error: return "error";
    }
    return "info";
}

// Leaves the target as it was when the key is missing or holds something other than an integer, so
// a control line need name only what changes. A value such as 3.5 is ignored, not rounded.
template <class T>
void read_number(const Json& line, const char* key, T& target) {
    auto it = line.find(key);
    if (it != line.end() && it->is_number_integer()) target = it->get<T>();
}

void read_bool(const Json& line, const char* key, bool& target) {
    auto it = line.find(key);
    if (it != line.end() && it->is_boolean()) target = it->get<bool>();
}

}  // namespace

// --- window ----------------------------------------------------------------------

Result<std::string> HeadlessWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// The reset is only recorded, for describe() to list. The callback must not be empty, as it is
// called without a check.
void HeadlessWindow::reset_permission(const std::string& origin, std::function<void(Status)> done) {
    {
        std::lock_guard lock(mutex_);
        permission_resets_.push_back(origin);
    }
    // Called after the lock is released, so the callback may use methods of this window that take
    // mutex_ themselves.
    done({});
}

// Reads all the fields under one lock, so a size from before a change cannot be paired with a
// position from after it.
Result<WindowGeometry> HeadlessWindow::geometry() const {
    std::lock_guard lock(mutex_);
    WindowGeometry g;
    g.width = size_.width;
    g.height = size_.height;
    g.x = position_.x;
    g.y = position_.y;
    g.maximized = maximized_;
    g.minimized = minimized_;
    g.visible = visible_;
    g.decorated = decorated_;
    return g;
}

// Applies only the parts that are flagged. The size goes through clamped(), so the window may end
// up with another size than the one asked for. The minimized, visible and decorated fields are not
// applied.
Status HeadlessWindow::apply_geometry(const WindowGeometry& geometry, GeometryParts parts) {
    std::lock_guard lock(mutex_);
    if (parts.size) size_ = clamped(geometry.width, geometry.height);
    if (parts.position) position_ = {geometry.x, geometry.y};
    if (parts.maximized) maximized_ = geometry.maximized;
    return {};
}

// Takes over what a "window" control line says the user or system did. Sizes are stored as given,
// without clamped(), and no event is raised here: the control's handler compares the state before
// and after to do that.
void HeadlessWindow::update_from(const Json& line) {
    std::lock_guard lock(mutex_);
    read_number(line, "width", size_.width);
    read_number(line, "height", size_.height);
    read_number(line, "x", position_.x);
    read_number(line, "y", position_.y);
    read_bool(line, "maximized", maximized_);
    read_bool(line, "minimized", minimized_);
    if (auto it = line.find("url"); it != line.end() && it->is_string()) url_ = it->get<std::string>();
}

Json HeadlessWindow::describe() const {
    std::lock_guard lock(mutex_);
    // Stays null while no theme is set for the window, which keeps that case apart from "light".
    Json theme = nullptr;
    if (theme_) theme = *theme_ == WindowTheme::Dark ? "dark" : "light";
    return Json{{"label", label_},
                {"visible", visible_},
                {"minimized", minimized_},
                {"focused", focused_},
                {"resizable", resizable_},
                {"maximized", maximized_},
                {"size", {{"width", size_.width}, {"height", size_.height}}},
                {"position", {{"x", position_.x}, {"y", position_.y}}},
                {"theme", theme},
                {"zoom", zoom_},
                {"url", url_},
                {"permission_resets", permission_resets_}};
}

// --- tray --------------------------------------------------------------------------

std::optional<std::string> HeadlessStatusButton::best_appearance_match(const std::vector<std::string>& names) const {
    // Without a simulated appearance nothing matches. Otherwise only an exact name does; there is
    // no fallback to a related appearance.
    if (!appearance_) return std::nullopt;
    for (const auto& name : names) {
        if (name == *appearance_) return name;
    }
    return std::nullopt;
}

// There is one observer slot, so a new callback replaces the one before. With initial set it also
// runs at once, before any change of appearance.
void HeadlessStatusButton::observe_appearance(std::function<void()> changed, bool initial) {
    changed_ = std::move(changed);
    if (initial && changed_) changed_();
}

void HeadlessStatusButton::stop_observing_appearance() { changed_ = nullptr; }

void HeadlessStatusButton::set_appearance(std::optional<std::string> name) {
    // The name is stored before the observer runs, so a callback that asks best_appearance_match()
    // gets the new appearance. The observer is called even if the name is the same as before.
    appearance_ = std::move(name);
    if (changed_) changed_();
}

// The icon and its template flag are copied from spec_, because the parameter has already been
// moved from. This relies on spec_ being declared before icon_ and template_ in the class, as
// members are initialized in declaration order.
HeadlessTray::HeadlessTray(TraySpec spec)
    : spec_(std::move(spec)), icon_(spec_.icon), template_(spec_.icon_is_template) {}

Status HeadlessTray::set_icon(const RgbaImage& image, bool is_template) {
    // Four bytes per pixel, so an 18 by 18 icon needs 1296. The cast comes first so that the
    // product is computed as std::size_t. On a mismatch the previous icon stays in place.
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail("the icon's pixels do not match its size");
    }
    icon_ = image;
    template_ = is_template;
    return {};
}

Json HeadlessTray::describe() const {
    Json items = Json::array();
    for (const auto& item : spec_.menu) items.push_back(describe_item(*item));
    // Once set_menu() has been called, the page's menu replaces the items of the spec entirely,
    // even when it is empty.
    if (page_menu_) items = describe_entries(page_menu_->entries);
    return Json{{"tooltip", spec_.tooltip},   {"title", title_ ? Json(*title_) : Json(nullptr)},
                {"visible", visible_},        {"items", items},
                {"glyph", glyph_kind(icon_)}, {"icon_name", spec_.icon_name},
                {"icon_width", icon_.width},  {"icon_height", icon_.height},
                {"template", template_},      {"appearance_observed", button_->observed()}};
}

// --- platform ------------------------------------------------------------------------

void HeadlessPlatform::notice(std::string name, Json fields) {
    Json line{{"notice", std::move(name)}};
    // The fields are laid beside the name in one flat object, so a field called "notice" would
    // overwrite the name.
    for (auto& [key, value] : fields.items()) line[key] = value;
    writer_.write(line);
}

Status HeadlessPlatform::set_activation_policy(ActivationPolicy policy) {
    activation_policy_ = policy == ActivationPolicy::Regular ? "regular" : "accessory";
    return {};
}

Status HeadlessPlatform::set_app_menu(Menu menu, MenuEventHandler on_event) {
    app_menu_ = std::move(menu);
    app_menu_handler_ = std::move(on_event);
    return {};
}

Result<std::shared_ptr<TrayIcon>> HeadlessPlatform::create_tray(TraySpec spec) {
    // Checked before the spec is moved into the tray, with the same rule as
    // HeadlessTray::set_icon().
    if (spec.icon.rgba.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4) {
        return fail("the tray icon's pixels do not match its size");
    }
    auto tray = std::make_shared<HeadlessTray>(std::move(spec));
    // The first tray is the shell's; later ones are the page's.
    if (tray_) {
        // The platform keeps its own share of the tray, so it is still described after the caller
        // lets go of its pointer. The tray controls act on tray_ alone and do not reach these.
        page_trays_.push_back(tray);
    } else {
        tray_ = tray;
    }
    return std::static_pointer_cast<TrayIcon>(tray);
}

// Blocks the calling thread until the "dialog" control delivers an answer for this id; there is no
// timeout. Each call has its own entry in dialogs_, so several threads can have dialogs open at
// once.
Result<bool> HeadlessPlatform::show_message_dialog(const MessageDialogSpec& spec) {
    // The answer arrives as a control line on the main thread.
    if (on_main_thread()) return fail("a message dialog cannot wait on the main thread");
    std::unique_lock lock(dialog_mutex_);
    const std::uint64_t id = next_dialog_id_++;
    // An empty optional means the dialog is still waiting. The entry exists before the notice is
    // written, so even an immediate answer finds it, and the mutex held until the wait keeps that
    // answer from slipping past unnoticed.
    dialogs_.emplace(id, std::nullopt);
    writer_.write(Json{{"notice", "dialog"},
                       {"id", id},
                       {"kind", "message"},
                       {"title", spec.title},
                       {"message", spec.message},
                       {"level", level_name(spec.level)},
                       {"ok_label", spec.ok_label},
                       {"cancel_label", spec.cancel_label}});
    // An answer wakes every waiting thread, so each one checks its own id. If dialogs 4 and 5 are
    // open and 5 is answered, the thread of 4 finds its entry still empty and sleeps on.
    dialog_answered_.wait(lock, [&] { return dialogs_[id].has_value(); });
    const bool answer = *dialogs_[id];
    // With the entry gone, a late second answer to this id is logged as an error by the control.
    dialogs_.erase(id);
    return answer;
}

// The first handler stays for good; a later caller is told so and its handler is dropped.
TerminateInterception HeadlessPlatform::intercept_terminate_request(TerminateHandler handler) {
    if (terminate_handler_) return TerminateInterception::AlreadyHandled;
    terminate_handler_ = std::move(handler);
    return TerminateInterception::Installed;
}

// Only valid after the terminate handler has answered Later. The flag is cleared before anything
// else, so one request takes one reply and a second call fails. The notice goes out before the
// exit is requested.
Status HeadlessPlatform::reply_to_termination_request(bool terminate) {
    if (!termination_reply_pending_) return fail("no termination request waits for a reply");
    termination_reply_pending_ = false;
    notice("terminate_later_reply", Json{{"terminate", terminate}});
    if (terminate) request_exit(0);
    return {};
}

// A line without a string "window" means the window labelled "main". The pointer is borrowed from
// windows_. A null result has already been logged, so callers just stop.
HeadlessWindow* HeadlessPlatform::window_of(const Json& line) {
    std::string label = "main";
    if (auto it = line.find("window"); it != line.end() && it->is_string()) label = it->get<std::string>();
    auto found = windows_.find(label);
    if (found == windows_.end()) {
        log::error("headless: no window {}", label);
        return nullptr;
    }
    return found->second.get();
}

// Null means that no menu was ever set, while a menu without entries gives an empty array.
Json HeadlessPlatform::describe_app_menu() const {
    if (!app_menu_) return nullptr;
    return describe_entries(app_menu_->entries);
}

// Registers a handler for each control. They capture this, so they must not run after the platform
// is gone. Input they cannot use is logged and the line dropped, without a notice in return.
void HeadlessPlatform::register_builtin_controls() {
    register_control("dialog", [this](const Json& line) {
        auto id = line.find("id");
        auto answer = line.find("answer");
        // Dialog ids are unsigned 64-bit numbers, so 7 is accepted but -7 and 7.0 are refused.
        if (id == line.end() || !id->is_number_unsigned() || answer == line.end() || !answer->is_boolean()) {
            log::error("headless: a dialog answer needs a numeric \"id\" and a boolean \"answer\"");
            return;
        }
        {
            std::lock_guard lock(dialog_mutex_);
            auto it = dialogs_.find(id->get<std::uint64_t>());
            // An entry that already holds a value was answered but not yet collected by its
            // thread; the first answer stands.
            if (it == dialogs_.end() || it->second) {
                log::error("headless: no dialog {} waits for an answer", id->dump());
                return;
            }
            it->second = answer->get<bool>();
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex that is still held here.
        dialog_answered_.notify_all();
    });

    register_control("menu", [this](const Json& line) {
        auto id = line.find("id");
        if (id == line.end() || !id->is_string()) {
            log::error("headless: a menu control needs a string \"id\"");
            return;
        }
        const auto* item = app_menu_ ? find_item(app_menu_->entries, id->get<std::string>()) : nullptr;
        if (item == nullptr || !item->enabled()) {
            log::error("headless: the application menu has no enabled item {}", id->get<std::string>());
            return;
        }
        if (app_menu_handler_) app_menu_handler_(id->get<std::string>());
    });

    register_control("tray_menu", [this](const Json& line) {
        auto id = line.find("id");
        if (!tray_ || id == line.end() || !id->is_string()) {
            log::error("headless: a tray_menu control needs a tray and a string \"id\"");
            return;
        }
        // Goes through the flat menu that the tray was created with. The first item with the id
        // decides, whether it is enabled or not.
        for (const auto& item : tray_->spec().menu) {
            if (item->id() != id->get<std::string>()) continue;
            // A disabled item cannot be chosen.
            if (!item->enabled()) {
                log::error("headless: the tray item {} is disabled", item->id());
                return;
            }
            if (tray_->spec().on_menu_event) tray_->spec().on_menu_event(item->id());
            return;
        }
        log::error("headless: the tray menu has no item {}", id->get<std::string>());
    });

    register_control("tray_icon", [this](const Json& line) {
        if (!tray_) {
            log::error("headless: there is no tray icon");
            return;
        }
        TrayIconEvent event;
        // A line that gives none of these stands for the left button released over the icon, which
        // is an ordinary click.
        const std::string kind = line.value("kind", "click");
        const std::string button = line.value("button", "left");
        const std::string state = line.value("state", "up");
        if (kind == "click") event.kind = TrayIconEventKind::Click;
        else if (kind == "double_click") event.kind = TrayIconEventKind::DoubleClick;
        else if (kind == "enter") event.kind = TrayIconEventKind::Enter;
        else if (kind == "move") event.kind = TrayIconEventKind::Move;
        else if (kind == "leave") event.kind = TrayIconEventKind::Leave;
        else {
            log::error("headless: unknown tray icon event {}", kind);
            return;
        }
        // An unknown kind is refused above, but an unknown button counts as left and an unknown
        // state as up.
        event.button = button == "right"    ? MouseButton::Right
                       : button == "middle" ? MouseButton::Middle
                                            : MouseButton::Left;
        event.state = state == "down" ? MouseButtonState::Down : MouseButtonState::Up;
        if (tray_->spec().on_icon_event) tray_->spec().on_icon_event(event);
    });

    register_control("tray_appearance", [this](const Json& line) {
        if (!tray_) {
            log::error("headless: there is no tray icon");
            return;
        }
        auto it = line.find("appearance");
        // A missing or non-string "appearance" clears the simulated one, and an observer is told
        // of that as well.
        std::optional<std::string> name;
        if (it != line.end() && it->is_string()) name = it->get<std::string>();
        tray_->button().set_appearance(std::move(name));
    });

    register_control("terminate", [this](const Json&) {
        // Without a handler nothing can object, so the request is granted at once.
        TerminateReply reply = TerminateReply::Now;
        if (terminate_handler_) reply = terminate_handler_();
        const char* text = reply == TerminateReply::Now ? "now" : reply == TerminateReply::Later ? "later" : "cancel";
        notice("terminate_reply", Json{{"reply", text}});
        // Later leaves the decision open: this flag is what lets reply_to_termination_request() go
        // through afterwards.
        if (reply == TerminateReply::Later) termination_reply_pending_ = true;
        if (reply == TerminateReply::Now) request_exit(0);
    });

    register_control("close", [this](const Json& line) {
        if (HeadlessWindow* window = window_of(line)) request_close(*window);
    });

    register_control("reopen", [this](const Json&) {
        bool visible = false;
        for (const auto& [label, window] : windows_) {
            auto shown = window->is_visible();
            // A window whose visibility cannot be read counts as hidden. One visible window is
            // enough for the event to say so.
            visible = visible || (shown && *shown);
        }
        if (hooks_.run_event) hooks_.run_event(RunEvent{.kind = RunEventKind::Reopen, .has_visible_windows = visible});
    });

    register_control("window", [this](const Json& line) {
        HeadlessWindow* window = window_of(line);
        if (window == nullptr) return;
        // Taken before the update because update_from() reports no changes. If a line moves x from
        // 10 to 30 and repeats the current size, only Moved is raised; if it repeats everything,
        // neither event is. Changes to the minimized or maximized state or the URL raise nothing
        // here.
        const auto size_before = window->inner_size();
        const auto position_before = window->inner_position();
        window->update_from(line);
        // The page hears of a new size or position as it would in a window.
        if (auto size = window->inner_size();
            size && size_before && (size->width != size_before->width || size->height != size_before->height)) {
            WindowEvent event;
            event.kind = WindowEventKind::Resized;
            event.size = *size;
            raise_window_event(*window, event);
        }
        if (auto position = window->inner_position();
            position && position_before && (position->x != position_before->x || position->y != position_before->y)) {
            WindowEvent event;
            event.kind = WindowEventKind::Moved;
            event.position = *position;
            raise_window_event(*window, event);
        }
    });

    register_control("describe", [this](const Json&) {
        Json windows = Json::array();
        for (const auto& [label, window] : windows_) windows.push_back(window->describe());
        // The largest of the icon's sizes, which the others are offered beside.
        Json window_icon = nullptr;
        // The list must be known not to be empty before back() is called on it.
        if (context_ != nullptr && !context_->default_window_icon.empty()) {
            const EmbeddedRgbaImage& largest = context_->default_window_icon.back();
            window_icon = Json{{"width", largest.width}, {"height", largest.height}, {"bytes", largest.rgba.size()}};
        }
        notice("described", Json{{"windows", windows},
                                 {"activation_policy", activation_policy_},
                                 {"app_menu", describe_app_menu()},
                                 {"tray", tray_ ? tray_->describe() : Json(nullptr)},
                                 {"page_trays", describe_page_trays()},
                                 {"window_icon", window_icon}});
    });
}

// --- what the page adds: its trays, context menus, notifications ------------------

Status HeadlessTray::set_tooltip(const std::optional<std::string>& tooltip) {
    // A missing tooltip becomes an empty string, whereas a missing title is kept as such and
    // described as null.
    spec_.tooltip = tooltip.value_or("");
    return {};
}

Status HeadlessTray::set_title(const std::optional<std::string>& title) {
    title_ = title;
    return {};
}

Status HeadlessTray::set_visible(bool visible) {
    visible_ = visible;
    return {};
}

Status HeadlessTray::set_menu(std::optional<Menu> menu, MenuEventHandler on_event) {
    page_menu_ = std::move(menu);
    // Removing the menu stores an empty one, since an unset page_menu_ would make describe() fall
    // back to the items of the spec.
    if (!page_menu_) page_menu_ = Menu{};
    page_menu_handler_ = std::move(on_event);
    return {};
}

Json HeadlessPlatform::describe_page_trays() const {
    Json trays = Json::array();
    for (const auto& tray : page_trays_) {
        Json described = tray->describe();
        // Added here because HeadlessTray::describe() does not give the id; a tray without one
        // gets null.
        described["id"] = tray->spec().id ? Json(*tray->spec().id) : Json(nullptr);
        trays.push_back(std::move(described));
    }
    return trays;
}

Status HeadlessPlatform::show_notification(const NotificationSpec& spec) {
    notice("notification", Json{{"title", spec.title},
                                {"body", spec.body ? Json(*spec.body) : Json(nullptr)},
                                {"icon", spec.icon ? Json(*spec.icon) : Json(nullptr)}});
    return {};
}

// Returns as soon as the menu is announced; the choice comes later through the "popup_menu"
// control. A second popup replaces the first, whose handler is then never called.
Status HeadlessPlatform::popup_menu(Menu menu, MenuEventHandler on_event, Window& window,
                                    std::optional<WindowPosition> at) {
    // The entries are described before the menu is moved away below. Both the menu and its handler
    // are in place by the time the notice tells the reader to choose.
    Json fields{{"window", window.label()}, {"items", describe_entries(menu.entries)}};
    if (at) fields["at"] = Json{{"x", at->x}, {"y", at->y}};
    popup_ = std::move(menu);
    popup_handler_ = std::move(on_event);
    notice("menu_popup", std::move(fields));
    return {};
}

void HeadlessPlatform::register_popup_control() {
    register_control("popup_menu", [this](const Json& line) {
        auto id = line.find("id");
        const MenuItem* item = nullptr;
        if (popup_ && id != line.end() && id->is_string()) item = find_item(popup_->entries, id->get<std::string>());
        // A wrong or disabled id leaves the popup open, so a later line can still choose from it.
        if (item == nullptr || !item->enabled()) {
            log::error("headless: no context menu shows an enabled item of that id");
            return;
        }
        // The handler and the id are taken out first, because item points into popup_ and dangles
        // after the reset. Resetting before the call makes each popup good for one choice and lets
        // the handler open another one, which a later reset would wipe out.
        auto handler = std::move(popup_handler_);
        const std::string chosen = item->id();
        popup_.reset();
        if (handler) handler(chosen);
    });
}

}  // namespace quon_lumora::platform::headless
