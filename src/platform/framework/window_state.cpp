/*
 * Keeps window geometry across runs: set-up loads the state file once into a shared store, and
 * from then on restores read that store and not the disk. A save has two steps, first folding the
 * live geometry into the store and serializing it under one lock, then writing that text under
 * another, so a slow disk never blocks recording or restoring. The page's save command runs the
 * second step on the blocking pool, while the exit hook runs both steps in place. Numbers taken in
 * the first step let the second skip a text that a newer one has overtaken.
 */
#include "platform/framework/window_state.hpp"

#include "base/json_fields.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/framework/runtime.hpp"
#include "platform/posix/files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>

namespace quon_lumora::platform::window_state {

namespace {

// Window coordinates may be negative (a screen left of or above the
// primary one); sizes may not.
template <class T>
Result<T> integer_field(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end()) return fail(fmt::format("missing field `{}`", key));
    const Json& value = *it;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // The unsigned test decides the branch because is_number_integer is true for unsigned
        // values too. Read as signed, a value above the 64-bit signed maximum would wrap to a
        // negative one and could pass the range check.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            // For a 32-bit signed field the limit is 2147483647, so 3000000000 is refused here
            // instead of wrapping to a negative coordinate.
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
        } else {
            const auto v = value.get<std::int64_t>();
            // A negative number arrives here: -1920 fits `x`, but for `width` the minimum is 0, so
            // -1 is out of range.
            if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return static_cast<T>(v);
            }
        }
        return fail(fmt::format("`{}` is out of range", key));
    }
    // A number written with a fraction ends here too: 800.0 is stored as floating point and is not
    // rounded.
    return fail(fmt::format("`{}` is not an integer", key));
}

Result<bool> bool_field(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_boolean()) return fail(fmt::format("`{}` is not a boolean", key));
    return it->get<bool>();
}

// The order of the rows is also the order of a record written as an array.
constexpr auto record_fields = json::fields<PersistedWindowState>(
    json::field("width", &PersistedWindowState::width, integer_field<std::uint32_t>),
    json::field("height", &PersistedWindowState::height, integer_field<std::uint32_t>),
    json::field("x", &PersistedWindowState::x, integer_field<std::int32_t>),
    json::field("y", &PersistedWindowState::y, integer_field<std::int32_t>),
    json::field("prev_x", &PersistedWindowState::prev_x, integer_field<std::int32_t>),
    json::field("prev_y", &PersistedWindowState::prev_y, integer_field<std::int32_t>),
    json::field("maximized", &PersistedWindowState::maximized, bool_field),
    json::field("visible", &PersistedWindowState::visible, bool_field),
    json::field("decorated", &PersistedWindowState::decorated, bool_field),
    json::field("fullscreen", &PersistedWindowState::fullscreen, bool_field));

Result<PersistedWindowState> parse_record(const Json& record) {
    constexpr auto keys = json::keys(record_fields);
    if (record.is_array()) {
        if (record.size() != keys.size()) return fail("a record array must hold ten values");
        Json object = Json::object();
        // Values are paired with keys by position, so [800, 600, ...] becomes width 800 and height
        // 600. The rebuilt object then passes the same field checks as a record written as an
        // object, and reordering the rows of `record_fields` would change the meaning of arrays
        // already saved.
        for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = record[i];
        return json::from_object(object, record_fields);
    }
    if (!record.is_object()) return fail("a record must be an object or an array");
    // A record without one of its keys is refused for that before any value
    // is looked at.
    for (auto key : keys) {
        if (!record.contains(key)) return fail(fmt::format("missing field `{}`", key));
    }
    return json::from_object(record, record_fields);
}

std::optional<std::filesystem::path> state_file(const AppHandle& app) {
    const auto& dir = app.paths().config_dir;
    if (!dir) return std::nullopt;
    auto store = app.try_state<WindowStateStore>();
    // The default name stands in until the store is registered as application state.
    return *dir / (store ? store->file_name : std::string(default_file_name));
}

}  // namespace

Result<WindowStates> parse_window_states(std::string_view text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(text));
    if (!parsed.is_object()) return fail("the window state is not an object");
    WindowStates states;
    for (const auto& [label, record] : parsed.items()) {
        auto state = parse_record(record);
        // The label is put before the field's own error, as in "window `main`: missing field `x`",
        // and the records parsed so far are dropped with the local map.
        if (!state) return fail(fmt::format("window `{}`: {}", label, state.error()));
        states.emplace(label, *state);
    }
    return states;
}

std::string serialize_window_states(const WindowStates& states) {
    Json out = Json::object();
    for (const auto& [label, state] : states) out[label] = json::to_object(state, record_fields);
    return out.dump();
}

// The four flags follow the window at every call, while size and position describe its normal
// state, so that a window saved maximized still has a normal size to go back to.
void record_geometry(PersistedWindowState& state, const WindowGeometry& geometry, bool first) {
    state.maximized = geometry.maximized;
    state.visible = geometry.visible;
    state.decorated = geometry.decorated;
    state.fullscreen = geometry.fullscreen;
    if (geometry.maximized || geometry.minimized) {
        // A new record has no earlier position to keep, so it takes the reported one instead of
        // 0,0. Its size stays 0 by 0, which `restore_window_state` reads as no size known.
        if (first) {
            state.prev_x = state.x = geometry.x;
            state.prev_y = state.y = geometry.y;
        }
        return;
    }
    if (geometry.width > 0 && geometry.height > 0) {
        state.width = geometry.width;
        state.height = geometry.height;
    }
    // The old position must be copied before it is overwritten. With x at 100 and a window now at
    // 140, prev_x becomes 100 and x 140; a further call without a move makes both 140.
    state.prev_x = state.x;
    state.prev_y = state.y;
    state.x = geometry.x;
    state.y = geometry.y;
}

namespace {

// One record of every window's geometry, to be written to `path`.
struct StatesRecord {
    // Shared ownership keeps the store and its write mutex alive while a background write still
    // holds this record.
    std::shared_ptr<WindowStateStore> store;
    std::filesystem::path path;
    // The text is finished when the record is taken, so the writer needs no access to the live
    // states or their mutex.
    std::string content;
    std::uint64_t number = 0;
};

Result<StatesRecord> record_window_states(const AppHandle& app) {
    auto store = app.try_state<WindowStateStore>();
    auto path = state_file(app);
    if (!store || !path) return fail("the window state has no place to be saved");
    StatesRecord record{store, *path, {}, 0};
    std::lock_guard lock(store->mutex);
    for (const auto& config : app.context().windows) {
        Window* window = app.get_window(config.label);
        // A configured window that is not open, or that reports no geometry, keeps the record it
        // had, and that record is still part of the text written.
        if (window == nullptr) continue;
        auto geometry = window->geometry();
        if (!geometry) continue;
        // A label seen for the first time gets a default record, and `inserted` tells
        // `record_geometry` to take its position even while maximized or minimized.
        auto [it, inserted] = store->states.try_emplace(config.label);
        record_geometry(it->second, *geometry, inserted);
    }
    record.content = serialize_window_states(store->states);
    // The number is taken under the same lock as the text, so a higher number always means a later
    // state.
    record.number = ++store->recorded;
    return record;
}

Status write_window_states(const StatesRecord& record) {
    std::lock_guard lock(record.store->write_mutex);
    // If record 5 reached the disk before record 4, record 4 stops here and reports success, since
    // the file already holds something newer.
    if (record.number <= record.store->written) return {};
    if (auto created = posix::ensure_directory(record.path.parent_path(), 0700, true); !created)
        return fail(fmt::format("could not create {}: {}", record.path.parent_path().string(), created.error()));
    QL_TRY(posix::write_private_file_atomic(record.path, record.content));
    // Raised only after the write succeeded: when record 5 fails, `written` stays at 3 and a
    // waiting record 4 can still be saved.
    record.store->written = record.number;
    return {};
}

}  // namespace

Status save_window_states(const AppHandle& app) {
    QL_TRY_ASSIGN(auto record, record_window_states(app));
    return write_window_states(record);
}

// `done` may run on the calling thread, before this function returns, when recording or starting
// the task fails; otherwise it runs on the pool's thread. It must therefore be usable from both
// and hold nothing that dies with the caller's stack.
void save_window_states_in_background(const AppHandle& app, const std::function<void(Status)>& done) {
    auto record = record_window_states(app);
    if (!record) {
        if (done) done(fail(record.error()));
        return;
    }
    auto task = [record = std::move(*record), done] {
        auto written = write_window_states(record);
        if (done) done(std::move(written));
    };
    if (auto started = app.runtime().try_spawn_blocking(task); !started) {
        // The task's own call to `done` cannot report that the task was refused, so the error is
        // passed on here.
        if (done) done(fail(fmt::format("the window state was not saved: {}", started.error())));
    }
}

Status restore_window_state(const AppHandle& app, std::string_view label, GeometryParts parts) {
    auto store = app.try_state<WindowStateStore>();
    if (!store) return fail("the window state is not registered");
    PersistedWindowState saved;
    {
        // The record is copied out and the lock released before the window is touched. The mutex
        // is not recursive, so a save reached on this thread while the geometry is applied would
        // otherwise block on it.
        std::lock_guard lock(store->mutex);
        auto it = store->states.find(label);
        // A window never recorded is left as it is, and that counts as success.
        if (it == store->states.end()) return {};
        saved = it->second;
    }
    Window* window = app.get_window(label);
    if (window == nullptr) return fail(fmt::format("window not found: {}", label));
    WindowGeometry geometry;
    geometry.width = saved.width;
    geometry.height = saved.height;
    geometry.x = saved.x;
    geometry.y = saved.y;
    geometry.maximized = saved.maximized;
    geometry.visible = saved.visible;
    geometry.decorated = saved.decorated;
    geometry.fullscreen = saved.fullscreen;
    // A record first taken while maximized or minimized can hold a zero size; position and
    // maximized state are still applied if asked for.
    if (saved.width == 0 || saved.height == 0) parts.size = false;
    return window->apply_geometry(geometry, parts);
}

namespace {

// The plug-in's state flags: size 1, position 2, maximized 4 (visibility,
// decorations and full screen are never restored).
GeometryParts parts_from_flags(std::uint64_t flags) {
    // For example, 5 asks for size and maximized but not position, and 8 asks for nothing, because
    // higher bits are ignored.
    return GeometryParts{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
}

std::optional<std::uint64_t> flags_arg(const Invocation& invocation) {
    const auto* json = std::get_if<Json>(&invocation.request.payload);
    if (json == nullptr || !json->is_object()) return std::nullopt;
    auto it = json->find("flags");
    // Parsed JSON stores a non-negative integer as unsigned, so this refuses -1 and 1.5 along with
    // text.
    if (it == json->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

Plugin window_state_plugin() {
    Plugin plugin;
    plugin.name = "window-state";
    plugin.setup = [](AppHandle& app) -> Status {
        auto store = std::make_shared<WindowStateStore>();
        if (app.paths().config_dir) {
            const posix::SizeBound bound{window_state_file_max_bytes,
                                         json::too_large_text(window_state_file_max_bytes)};
            // A file that is absent, too large or malformed leaves the states empty, and set-up
            // still succeeds.
            if (auto text = posix::read_file(*app.paths().config_dir / store->file_name, bound)) {
                if (auto states = parse_window_states(*text)) store->states = std::move(*states);
            }
        }
        // Registered after loading, so the states could be filled above without taking the mutex.
        app.manage_state(store);
        app.register_framework_command("plugin:window-state|filename", [](AppHandle& app, Invocation& invocation) {
            auto store = app.try_state<WindowStateStore>();
            invocation.responder.respond(IpcReply(Json(store ? store->file_name : std::string(default_file_name))));
        });
        app.register_framework_command(
            "plugin:window-state|save_window_state", [](AppHandle& app, Invocation& invocation) {
                // The flags must be present and valid, but their value does not narrow the save:
                // whole records are written.
                if (!flags_arg(invocation)) {
                    invocation.responder.respond(fail("invalid args `flags`"));
                    return;
                }
                // The answer may come after this handler has returned, so the responder moves into
                // shared ownership. The pointer also keeps the callback copyable, which
                // std::function requires.
                auto responder = std::make_shared<Responder>(std::move(invocation.responder));
                save_window_states_in_background(app, [responder](Status saved) {
                    if (!saved) {
                        responder->respond(fail(saved.error()));
                    } else {
                        responder->respond(IpcReply(Json(nullptr)));
                    }
                });
            });
        app.register_framework_command("plugin:window-state|restore_state", [](AppHandle& app, Invocation& invocation) {
            const auto* json = std::get_if<Json>(&invocation.request.payload);
            auto flags = flags_arg(invocation);
            if (json == nullptr || !json->is_object() || !json->contains("label") || !(*json)["label"].is_string() ||
                !flags) {
                invocation.responder.respond(fail("invalid args: expected `label` and `flags`"));
                return;
            }
            // The restore runs within the command and answers once the geometry call returns; a
            // label without a record is answered with null, like a restored one.
            auto restored = restore_window_state(app, (*json)["label"].get<std::string>(), parts_from_flags(*flags));
            if (!restored) {
                invocation.responder.respond(fail(restored.error()));
            } else {
                invocation.responder.respond(IpcReply(Json(nullptr)));
            }
        });
        app.on_exit([](AppHandle& app) {
            // Written in place, so the write is over when the hook returns. A background save
            // still waiting then has a lower number and is skipped if this write succeeded.
            if (auto saved = save_window_states(app); !saved) {
                log::warn("Could not save the window state: {}", saved.error());
            }
        });
        return {};
    };
    return plugin;
}

}  // namespace quon_lumora::platform::window_state
