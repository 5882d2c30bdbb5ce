/*
 * Registers the framework commands a page can call on its window, its webview, the event system
 * and the application's own data. `register_builtin_commands` is the entry point: it hands the
 * core one handler per "plugin:component|command" key, and the core keeps them for later calls. A
 * window handler finds the `Window` for the calling label, checks the JSON arguments, calls the
 * platform's method and turns its `Result` or `Status` into the answer. Small converters between
 * JSON and the geometry types keep that path uniform, and bad arguments become error answers
 * before the window is asked to change anything.
 */
#include "platform/framework/internal/builtin_commands.hpp"

#include "platform/framework/command_args.hpp"
#include "platform/framework/internal/resources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quon_lumora::platform {

namespace {

// Takes any JSON number, whole or fractional, and gives it as a double without limiting its range.
// The type check has to come first because the JSON library's `get<double>` throws on a string or
// an object.
Result<double> number_of(const Invocation& invocation, std::string_view key, const Json& value) {
    if (!value.is_number()) return fail(invalid_args(invocation, key, "expected a number"));
    return value.get<double>();
}

// Window geometry is held in 32-bit pixels: a larger number (1e20, or a
// literal too large for a double) saturates, as the framework's own
// conversion does, instead of overflowing a conversion further down.
double saturated_pixels(double number) {
    // Both 32-bit limits are exact in a double, so a clamped number still fits an `int32_t` when
    // it is converted later.
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    // The NaN test cannot be left to the clamp: comparisons with NaN are false, so `std::clamp`
    // would hand the NaN back. 1e20 becomes 2147483647, 12.5 stays 12.5 since nothing is rounded
    // here.
    return std::isnan(number) ? 0.0 : std::clamp(number, low, high);
}

// Wrong types are refused but excessive values are not: "800" is an error, while -1e20 is accepted
// as -2147483648.
Result<double> pixels_of(const Invocation& invocation, std::string_view key, const Json& value) {
    QL_TRY_ASSIGN(auto number, number_of(invocation, key, value));
    return saturated_pixels(number);
}

// A size or position value: {"Logical": {...}} or {"Physical": {...}}.
Result<std::pair<Json, bool>> unit_value(const Invocation& invocation, const Json& value) {
    // Exactly one key is allowed, so a value that names both units is refused rather than one unit
    // silently winning. The flag in the pair is true for physical pixels: {"Logical": {"width":
    // 800, "height": 600}} gives the inner object and false. The inner fields are left for the
    // caller to check.
    if (value.is_object() && value.size() == 1) {
        if (auto it = value.find("Logical"); it != value.end() && it->is_object()) return std::pair{*it, false};
        if (auto it = value.find("Physical"); it != value.end() && it->is_object()) return std::pair{*it, true};
    }
    return fail(invalid_args(invocation, "value", "expected {\"Logical\": {...}} or {\"Physical\": {...}}"));
}

// The JSON library reads a braced list of pairs that each start with a string as an object, so
// this gives {"width": ..., "height": ...} and not an array.
Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }

// Passes an error on unchanged and converts a success by its static type. `if constexpr` discards
// the branches that do not match, which is needed because the geometry structs have no JSON
// conversion here and `Json(*value)` would not compile for them. Plain values such as bool and
// double take the last branch.
template <class T>
Result<Json> to_json(const Result<T>& value) {
    QL_TRY(value);
    if constexpr (std::is_same_v<T, PhysicalSize>) {
        return size_json(*value);
    } else if constexpr (std::is_same_v<T, PhysicalPosition>) {
        return position_json(*value);
    } else if constexpr (std::is_same_v<T, std::optional<MonitorInfo>>) {
        return monitor_to_json(*value);
    } else {
        return Json(*value);
    }
}

// A command with no result of its own answers JSON null on success, so the page can tell it from a
// failure, which keeps the platform's text.
Result<Json> from_status(const Status& status) {
    QL_TRY(status);
    return Json(nullptr);
}

using WindowCommand = std::function<Result<Json>(Window&, const Invocation&)>;

// Wraps a window command in the core's general handler form. The window is looked up on every call
// and not captured at registration, so no pointer is held between calls. The label comes from the
// request, which the platform fills in, so a page always addresses its own window here. The
// closure owns the command because it outlives this function.
void register_window(AppCore& core, std::string key, WindowCommand command) {
    core.register_framework_command(
        std::move(key), [command = std::move(command)](AppHandle& app, Invocation& invocation) {
            Window* window = app.get_window(invocation.request.window);
            if (window == nullptr) {
                invocation.responder.respond(fail(fmt::format("window not found: {}", invocation.request.window)));
                return;
            }
            answer(invocation, command(*window, invocation));
        });
}

// Absent and null both mean no limit, while any other non-number is an error. The error is filed
// under "value" because that is the argument holding the object; the field's name goes into the
// text. With {"minWidth": 400, "maxWidth": null}, "minWidth" gives 400 and "maxWidth" gives none.
Result<std::optional<double>> optional_pixels(const Invocation& invocation, const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<double>{};
    if (!it->is_number()) return fail(invalid_args(invocation, "value", fmt::format("{} must be a number", key)));
    return std::optional<double>(saturated_pixels(it->get<double>()));
}

// Names must match exactly, letter case included: "NorthEast" is found, "northeast" is not. A
// value that is not a string skips the table and ends in the same error as an unknown name.
Result<ResizeDirection> resize_direction(const Invocation& invocation, const Json& value) {
    static const std::pair<const char*, ResizeDirection> names[] = {
        {"East", ResizeDirection::East},           {"North", ResizeDirection::North},
        {"NorthEast", ResizeDirection::NorthEast}, {"NorthWest", ResizeDirection::NorthWest},
        {"South", ResizeDirection::South},         {"SouthEast", ResizeDirection::SouthEast},
        {"SouthWest", ResizeDirection::SouthWest}, {"West", ResizeDirection::West}};
    if (value.is_string()) {
        for (const auto& [name, direction] : names) {
            if (value.get<std::string>() == name) return direction;
        }
    }
    return fail(invalid_args(invocation, "value", "unknown resize direction"));
}

// Commands that act on the live window or ask it for its present state. Those a platform leaves at
// the base class's default still get registered, and the page then receives the "not supported"
// text as an error instead of an unknown-command answer.
void register_window_commands(AppCore& core) {
    register_window(core, "plugin:window|show", [](Window& w, const Invocation&) { return from_status(w.show()); });
    register_window(core, "plugin:window|hide", [](Window& w, const Invocation&) { return from_status(w.hide()); });
    register_window(core, "plugin:window|unminimize",
                    [](Window& w, const Invocation&) { return from_status(w.unminimize()); });
    register_window(core, "plugin:window|set_focus",
                    [](Window& w, const Invocation&) { return from_status(w.set_focus()); });
    register_window(core, "plugin:window|center", [](Window& w, const Invocation&) { return from_status(w.center()); });
    register_window(core, "plugin:window|minimize",
                    [](Window& w, const Invocation&) { return from_status(w.minimize()); });
    // Toggles without asking whether the window may be resized; the title bar's own command,
    // `internal_toggle_maximize`, makes that check first.
    register_window(core, "plugin:window|toggle_maximize",
                    [](Window& w, const Invocation&) { return from_status(w.toggle_maximize()); });
    // The answer reports on the request, not on the outcome, since the window-event hook may still
    // keep the window open.
    register_window(core, "plugin:window|close", [](Window& w, const Invocation&) { return from_status(w.close()); });
    register_window(core, "plugin:window|start_dragging",
                    [](Window& w, const Invocation&) { return from_status(w.start_dragging()); });
    register_window(core, "plugin:window|is_visible",
                    [](Window& w, const Invocation&) { return to_json(w.is_visible()); });
    register_window(core, "plugin:window|is_minimized",
                    [](Window& w, const Invocation&) { return to_json(w.is_minimized()); });
    register_window(core, "plugin:window|is_maximized",
                    [](Window& w, const Invocation&) { return to_json(w.is_maximized()); });
    register_window(core, "plugin:window|is_fullscreen",
                    [](Window& w, const Invocation&) { return to_json(w.is_fullscreen()); });
    register_window(core, "plugin:window|is_focused",
                    [](Window& w, const Invocation&) { return to_json(w.is_focused()); });
    register_window(core, "plugin:window|is_resizable",
                    [](Window& w, const Invocation&) { return to_json(w.is_resizable()); });
    register_window(core, "plugin:window|scale_factor",
                    [](Window& w, const Invocation&) { return to_json(w.scale_factor()); });
    register_window(core, "plugin:window|inner_size",
                    [](Window& w, const Invocation&) { return to_json(w.inner_size()); });
    register_window(core, "plugin:window|outer_size",
                    [](Window& w, const Invocation&) { return to_json(w.outer_size()); });
    register_window(core, "plugin:window|inner_position",
                    [](Window& w, const Invocation&) { return to_json(w.inner_position()); });
    register_window(core, "plugin:window|outer_position",
                    [](Window& w, const Invocation&) { return to_json(w.outer_position()); });
    // Two levels are unpacked here: a failed query is answered as an error, while a successful one
    // that found no monitor is answered as null.
    register_window(core, "plugin:window|current_monitor",
                    [](Window& w, const Invocation&) { return to_json(w.current_monitor()); });
    register_window(core, "plugin:window|primary_monitor",
                    [](Window& w, const Invocation&) { return to_json(w.primary_monitor()); });

    register_window(core, "plugin:window|set_resizable", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, bool_arg(inv, "value"));
        return from_status(w.set_resizable(value));
    });
    // Goes from the tagged value to its unit, then to the two numbers. {"Physical": {"width":
    // 1280, "height": 720}} reaches the window as `WindowSize{1280, 720, true}`.
    register_window(core, "plugin:window|set_size", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, required(inv, "value"));
        QL_TRY_ASSIGN(auto unit, unit_value(inv, *value));
        auto width = unit.first.find("width");
        auto height = unit.first.find("height");
        // Both iterators must be tested before they are dereferenced below; `find` gives `end()`
        // for a field that is missing.
        if (width == unit.first.end() || height == unit.first.end()) {
            return fail(invalid_args(inv, "value", "expected width and height"));
        }
        auto wv = pixels_of(inv, "value", *width);
        auto hv = pixels_of(inv, "value", *height);
        // Both numbers are converted before either is tested, and when both are wrong the width's
        // error is the one reported.
        if (!wv || !hv) return fail(!wv ? wv.error() : hv.error());
        return from_status(w.set_size(WindowSize{*wv, *hv, unit.second}));
    });
    // Same steps as `set_size`, with x and y. Negative coordinates pass through unchanged, as a
    // monitor left of or above the origin needs them.
    register_window(core, "plugin:window|set_position", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, required(inv, "value"));
        QL_TRY_ASSIGN(auto unit, unit_value(inv, *value));
        auto x = unit.first.find("x");
        auto y = unit.first.find("y");
        if (x == unit.first.end() || y == unit.first.end()) return fail(invalid_args(inv, "value", "expected x and y"));
        auto xv = pixels_of(inv, "value", *x);
        auto yv = pixels_of(inv, "value", *y);
        if (!xv || !yv) return fail(!xv ? xv.error() : yv.error());
        return from_status(w.set_position(WindowPosition{*xv, *yv, unit.second}));
    });
    register_window(core, "plugin:window|set_size_constraints", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, required(inv, "value"));
        SizeConstraints constraints;
        // For null the struct keeps its defaults, four empty limits, so one call with null lifts
        // all limits at once. An object replaces the whole set too: a field it leaves out becomes
        // unlimited, not unchanged.
        if (!value->is_null()) {
            if (!value->is_object()) return fail(invalid_args(inv, "value", "expected an object"));
            auto min_w = optional_pixels(inv, *value, "minWidth");
            auto min_h = optional_pixels(inv, *value, "minHeight");
            auto max_w = optional_pixels(inv, *value, "maxWidth");
            auto max_h = optional_pixels(inv, *value, "maxHeight");
            // Iterating over pointers avoids copying the results. The first failure in this order
            // is the one the page sees, and no limit is applied unless all four parse.
            for (const auto* part : {&min_w, &min_h, &max_w, &max_h}) {
                if (!*part) return fail(part->error());
            }
            // Each `*` takes the optional out of its result, so an empty limit stays empty. The
            // order must match the field order of `SizeConstraints`, as nothing but position ties
            // them together.
            constraints = SizeConstraints{*min_w, *min_h, *max_w, *max_h};
        }
        return from_status(w.set_size_constraints(constraints));
    });
    register_window(core, "plugin:window|set_theme", [](Window& w, const Invocation& inv) -> Result<Json> {
        // `argument` is used in place of `required` so that a missing value is no error: missing
        // and null both clear the page's choice of theme.
        const Json* value = argument(inv, "value");
        if (value == nullptr || value->is_null()) return from_status(w.set_theme(std::nullopt));
        // Comparing the JSON value directly needs no type check, since a number or object is
        // simply unequal to the text and falls through to the error.
        if (*value == "light") return from_status(w.set_theme(WindowTheme::Light));
        if (*value == "dark") return from_status(w.set_theme(WindowTheme::Dark));
        return fail(invalid_args(inv, "value", "expected \"light\", \"dark\" or null"));
    });
    register_window(core, "plugin:window|start_resize_dragging", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, required(inv, "value"));
        QL_TRY_ASSIGN(auto direction, resize_direction(inv, *value));
        return from_status(w.start_resize_dragging(direction));
    });
    register_window(core, "plugin:webview|set_webview_zoom", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto value, required(inv, "value"));
        // The factor is a ratio, not a pixel count, so it goes through `number_of` and is not
        // clamped to the pixel range.
        QL_TRY_ASSIGN(auto factor, number_of(inv, "value", *value));
        // Written as a negation so that NaN is refused along with zero and negative factors;
        // `factor <= 0` would let NaN through.
        if (!(factor > 0)) return fail(invalid_args(inv, "value", "the zoom factor must be positive"));
        return from_status(w.set_zoom(factor));
    });
}

// Finds the start-up configuration for a label, or null when there is none. The pointer leads into
// the application's context, so it is used within the call and not stored.
const WindowConfig* config_of(const AppHandle& app, std::string_view label) {
    for (const auto& config : app.context().windows) {
        if (config.label == label) return &config;
    }
    return nullptr;
}

// The queries whose answer is fixed by the window's configuration, or by
// what a desktop window without that feature answers.
void register_window_queries(AppCore& core) {
    using Flag = bool WindowConfig::*;
    // Pointers to members let one handler body serve four commands; another fixed flag needs only
    // a row here.
    const std::pair<const char*, Flag> flags[] = {{"plugin:window|is_decorated", &WindowConfig::decorations},
                                                  {"plugin:window|is_closable", &WindowConfig::closable},
                                                  {"plugin:window|is_maximizable", &WindowConfig::maximizable},
                                                  {"plugin:window|is_minimizable", &WindowConfig::minimizable}};
    for (const auto& [key, flag] : flags) {
        // `flag` is captured by value because the table is a local that is gone when the handler
        // runs. The handler never asks for the live window, so the answer depends only on whether
        // the label was configured.
        core.register_framework_command(key, [flag](AppHandle& app, Invocation& inv) {
            const WindowConfig* config = config_of(app, inv.request.window);
            if (config == nullptr) return answer(inv, fail(fmt::format("window not found: {}", inv.request.window)));
            answer(inv, Json(config->*flag));
        });
    }
    core.register_framework_command("plugin:window|title", [](AppHandle& app, Invocation& inv) {
        const WindowConfig* config = config_of(app, inv.request.window);
        if (config == nullptr) return answer(inv, fail(fmt::format("window not found: {}", inv.request.window)));
        answer(inv, Json(config->title));
    });
    // Labels come in configuration order, and those for which no window exists at the moment of
    // the call are left out.
    core.register_framework_command("plugin:window|get_all_windows", [](AppHandle& app, Invocation& inv) {
        Json labels = Json::array();
        for (const auto& config : app.context().windows) {
            if (app.get_window(config.label) != nullptr) labels.push_back(config.label);
        }
        answer(inv, labels);
    });
    // Even fixed answers go through `register_window`, so a call whose window cannot be found
    // still gets an error and not a made-up value.
    register_window(core, "plugin:window|is_always_on_top",
                    [](Window&, const Invocation&) { return Result<Json>(false); });
    register_window(core, "plugin:window|is_enabled", [](Window&, const Invocation&) { return Result<Json>(true); });
    // Scenes and activities are mobile windowing; a desktop window has none.
    register_window(core, "plugin:window|activity_name",
                    [](Window&, const Invocation&) { return Result<Json>(nullptr); });
    register_window(core, "plugin:window|scene_identifier",
                    [](Window&, const Invocation&) { return Result<Json>(nullptr); });
    // A platform that does not override `theme` reports Light, so the page then gets "light" and
    // not an error.
    register_window(core, "plugin:window|theme", [](Window& w, const Invocation&) -> Result<Json> {
        QL_TRY_ASSIGN(const auto theme, w.theme());
        return Json(theme == WindowTheme::Dark ? "dark" : "light");
    });
    register_window(core, "plugin:window|cursor_position",
                    [](Window& w, const Invocation&) { return to_json(w.cursor_position()); });
    register_window(core, "plugin:window|available_monitors", [](Window& w, const Invocation&) -> Result<Json> {
        // Only the primary monitor's failure fails the command; a failed query for the current one
        // just leaves it out.
        QL_TRY_ASSIGN(auto primary, w.primary_monitor());
        Json monitors = Json::array();
        if (primary) monitors.push_back(monitor_to_json(primary));
        // The current monitor is added only when its name differs from the primary's, so a window
        // on the primary screen does not list it twice. Primary "A" with current "B" gives two
        // entries, primary "A" with current "A" gives one. Without a primary the list stays empty.
        if (auto current = w.current_monitor(); current && *current && primary && (*current)->name != primary->name) {
            monitors.push_back(monitor_to_json(*current));
        }
        return monitors;
    });
    register_window(core, "plugin:window|monitor_from_point", [](Window& w, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto x, required(inv, "x"));
        QL_TRY_ASSIGN(auto y, required(inv, "y"));
        // The coordinates are only compared, never converted to integers, so they need no
        // clamping.
        auto xv = number_of(inv, "x", *x);
        auto yv = number_of(inv, "y", *y);
        if (!xv || !yv) return fail(!xv ? xv.error() : yv.error());
        // The window's own monitor is tried before the primary, and a query that fails or finds
        // nothing is passed over instead of failing the command.
        for (auto monitor : {w.current_monitor(), w.primary_monitor()}) {
            if (!monitor || !*monitor) continue;
            const auto& m = **monitor;
            // Right and bottom edges are exclusive, so adjoining monitors do not share a point: at
            // position 0 with width 1920, x = 1919.5 is inside and 1920 is not. The casts matter
            // for monitors at negative positions: adding the unsigned width to a signed -1920
            // directly would be unsigned arithmetic, and with width 1000 would give 4294966376
            // instead of -920.
            if (*xv >= m.position.x && *xv < m.position.x + static_cast<double>(m.size.width) && *yv >= m.position.y &&
                *yv < m.position.y + static_cast<double>(m.size.height)) {
                return monitor_to_json(*monitor);
            }
        }
        return Json(nullptr);
    });
    // The title bar's double click: maximising only where the window may.
    register_window(core, "plugin:window|internal_toggle_maximize", [](Window& w, const Invocation&) -> Result<Json> {
        // Only a definite "not resizable" stops the toggle, and it is answered as a success that
        // changed nothing. When the platform cannot tell, the toggle is attempted anyway.
        auto resizable = w.is_resizable();
        if (resizable && !*resizable) return Json(nullptr);
        return from_status(w.toggle_maximize());
    });

    // The webview fills its window.
    core.register_framework_command("plugin:webview|get_all_webviews", [](AppHandle& app, Invocation& inv) {
        // Each window that exists is reported as one webview under the same label, which is why
        // both fields carry `config.label`.
        Json webviews = Json::array();
        for (const auto& config : app.context().windows) {
            if (app.get_window(config.label) != nullptr) {
                webviews.push_back(Json{{"label", config.label}, {"windowLabel", config.label}});
            }
        }
        answer(inv, webviews);
    });
    register_window(core, "plugin:webview|webview_position", [](Window&, const Invocation&) {
        return Result<Json>(position_json({0, 0}));
    });
    register_window(core, "plugin:webview|webview_size",
                    [](Window& w, const Invocation&) { return to_json(w.inner_size()); });
    // A release build carries no developer tools.
    register_window(core, "plugin:webview|internal_toggle_devtools",
                    [](Window&, const Invocation&) { return Result<Json>(nullptr); });
}

void register_event_commands(AppCore& core) {
    // Shared ownership keeps the counter alive inside the listen handler after this function
    // returns, and the atomic lets simultaneous calls draw different ids.
    auto next_id = std::make_shared<std::atomic<std::uint32_t>>(1);
    // The common first step of the four event commands, copied into each handler. The string test
    // must precede `get<std::string>`, which throws for other JSON types.
    auto event_name = [](const Invocation& inv) -> Result<std::string> {
        QL_TRY_ASSIGN(auto value, required(inv, "event"));
        if (!value->is_string() || !is_valid_event_name(value->get<std::string>())) {
            return fail(invalid_args(inv, "event",
                                     "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        }
        return value->get<std::string>();
    };
    core.register_framework_command("plugin:event|listen", [next_id, event_name](AppHandle&, Invocation& inv) {
        auto event = event_name(inv);
        // Every failed check answers and returns at once; going on would dereference a result that
        // holds an error.
        if (!event) return answer(inv, fail(event.error()));
        auto handler = required(inv, "handler");
        if (!handler) return answer(inv, fail(handler.error()));
        // The JSON parser stores non-negative whole numbers as unsigned, so 7 passes while -1, 7.0
        // and "7" are refused.
        if (!(*handler)->is_number_unsigned()) return answer(inv, fail(invalid_args(inv, "handler", "expected a u32")));
        // The page's bridge keeps the handlers; the id lets it remove one.
        answer(inv, Json(next_id->fetch_add(1)));
    });
    // There is nothing to remove on this side because listen stores no handler. The arguments are
    // still checked, so a malformed call is answered with an error and not taken for a success.
    core.register_framework_command("plugin:event|unlisten", [event_name](AppHandle&, Invocation& inv) {
        auto event = event_name(inv);
        if (!event) return answer(inv, fail(event.error()));
        auto id = required(inv, "eventId");
        if (!id) return answer(inv, fail(id.error()));
        if (!(*id)->is_number_unsigned()) return answer(inv, fail(invalid_args(inv, "eventId", "expected a u32")));
        answer(inv, Json(nullptr));
    });
    auto emit = [event_name](AppHandle& app, Invocation& inv) {
        auto event = event_name(inv);
        if (!event) return answer(inv, fail(event.error()));
        // A named null gives both arms of the conditional below the same type and value category,
        // so the page's payload is passed by reference and not copied.
        static const Json no_payload;
        const Json* payload = argument(inv, "payload");
        app.emit(*event, payload == nullptr ? no_payload : *payload);
        answer(inv, Json(nullptr));
    };
    core.register_framework_command("plugin:event|emit", emit);
    // The target says which pages hear it: every page ("Any"), none ("App":
    // listeners of the native side only, of which the shell has none), or
    // the window of one label. The shell opens one window, so an event to
    // the label of a window that exists reaches its page through `emit`,
    // and one to any other label reaches no page.
    core.register_framework_command("plugin:event|emit_to", [event_name](AppHandle& app, Invocation& inv) {
        auto event = event_name(inv);
        if (!event) return answer(inv, fail(event.error()));
        auto target = required(inv, "target");
        if (!target) return answer(inv, fail(target.error()));
        const Json& spec = **target;
        // `contains` has to come before the subscript: on a const JSON object, reading a missing
        // key with `[]` is undefined. A target that is no object, or has no textual kind, falls
        // into the unknown-variant error below.
        const std::string kind = spec.is_object() && spec.contains("kind") && spec["kind"].is_string()
                                     ? spec["kind"].get<std::string>()
                                     : std::string();
        const bool labelled = kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow";
        if (kind != "Any" && kind != "App" && !labelled) {
            return answer(inv, fail(invalid_args(inv, "target", "unknown variant of EventTarget")));
        }
        // Only the four labelled kinds need a label; for "Any" and "App" a label is ignored.
        if (labelled && !(spec.contains("label") && spec["label"].is_string())) {
            return answer(inv, fail(invalid_args(inv, "target", "missing field `label`")));
        }
        // The label may be read here because the check above has already proved it a string for
        // labelled kinds. A target that reaches no page, such as "App" or the label of a window
        // that is not there, is still answered with null and not an error.
        const bool reaches_a_page = kind == "Any" ||
                                    (labelled && app.get_window(spec["label"].get<std::string>()) != nullptr);
        if (reaches_a_page) {
            const Json* payload = argument(inv, "payload");
            app.emit(*event, payload == nullptr ? Json(nullptr) : *payload);
        }
        answer(inv, Json(nullptr));
    });
}

}  // namespace

// Compares against explicit ASCII ranges, so the result does not depend on the locale and any byte
// of a non-ASCII UTF-8 character is refused. "list:item/2" passes; "list.item" fails at the dot,
// and an empty name fails outright.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Serves both the single-monitor answers and the monitor lists. No monitor becomes null as a
// whole, whereas a monitor without a name keeps its object and has null only in "name".
Json monitor_to_json(const std::optional<MonitorInfo>& monitor) {
    if (!monitor) return nullptr;
    return Json{
        {"name", monitor->name ? Json(*monitor->name) : Json(nullptr)},
        {"size", size_json(monitor->size)},
        {"position", position_json(monitor->position)},
        {"workArea",
         {{"position", position_json(monitor->work_area_position)}, {"size", size_json(monitor->work_area_size)}}},
        {"scaleFactor", monitor->scale_factor}};
}

// Has to run before the deep-link plug-in registers its commands, since the plug-in is meant to
// replace an answer given here. The handlers read the context when called, so nothing is copied
// from it at registration.
void register_builtin_commands(AppCore& core) {
    core.register_framework_command("plugin:app|version",
                                    [](AppHandle& app, Invocation& inv) { answer(inv, Json(app.context().version)); });
    core.register_framework_command(
        "plugin:app|name", [](AppHandle& app, Invocation& inv) { answer(inv, Json(app.context().product_name)); });
    core.register_framework_command(
        "plugin:app|identifier", [](AppHandle& app, Invocation& inv) { answer(inv, Json(app.context().identifier)); });
    core.register_framework_command("plugin:app|framework_version",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json(framework_version)); });
    // The program ships as the system's package.
    core.register_framework_command("plugin:app|bundle_type",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json("deb")); });
    core.register_framework_command("plugin:app|supports_multiple_windows",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json(true)); });
    // Application-level listeners exist for mobile hosts; every event of
    // this desktop reaches the page as an ordinary event already.
    core.register_framework_command("plugin:app|register_listener", [](AppHandle&, Invocation& inv) {
        // The argument is checked only for being a string; no listener is recorded, and null tells
        // the page that the call succeeded.
        if (auto event = string_arg(inv, "event"); !event) return answer(inv, fail(event.error()));
        answer(inv, Json(nullptr));
    });
    core.register_framework_command("plugin:app|remove_listener", [](AppHandle&, Invocation& inv) {
        if (auto event = string_arg(inv, "event"); !event) return answer(inv, fail(event.error()));
        answer(inv, Json(nullptr));
    });
    // Without the deep-link plug-in the application was opened with no link;
    // the plug-in replaces this answer with the links it saw.
    core.register_framework_command("plugin:deep-link|get_current",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json(nullptr)); });
    register_event_commands(core);
    register_window_commands(core);
    register_window_queries(core);
    // One table is passed to both the facility and the menu commands, so they share their
    // resources. This function gives up its own pointer on return, so the table lives on only
    // through the copies they keep.
    auto resources = std::make_shared<ResourceTable>();
    register_facility_commands(core, resources);
    register_menu_commands(core, resources);
    register_path_commands(core);
}

}  // namespace quon_lumora::platform
