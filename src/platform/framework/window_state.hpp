// The window-state plug-in: records the size, position and maximized state
// of the application's windows in ".window-state.json" in the application
// configuration directory, saves them when the event loop ends (and when a
// window is closed), and restores them when the page asks.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quon_lumora::platform::window_state {

inline constexpr const char* default_file_name = ".window-state.json";
// A record of ten numbers per window: a file larger than this holds no
// valid state and is not read.
inline constexpr std::size_t window_state_file_max_bytes = 1024 * 1024;

struct PersistedWindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const PersistedWindowState&) const = default;
};

using WindowStates = std::map<std::string, PersistedWindowState, std::less<>>;

// The file's content: one object mapping labels to records (a record may
// also be an array of the ten values). Every field is required; a repeated
// key or a malformed record anywhere fails the whole file.
Result<WindowStates> parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// Folds what a window reports now into its record: size and position only
// while it is neither maximised nor minimised, and never a zero size.
void record_geometry(PersistedWindowState& state, const WindowGeometry& geometry, bool first);

// The plug-in's registered state.
struct WindowStateStore {
    std::string file_name = default_file_name;
    std::mutex mutex;
    WindowStates states;
    // Records are numbered as they are taken (under `mutex`); the file holds
    // the newest one written (under `write_mutex`), so a save written late
    // never replaces a newer one.
    std::uint64_t recorded = 0;
    std::mutex write_mutex;
    std::uint64_t written = 0;
};

Plugin window_state_plugin();

// Records every window's geometry and writes the file whole.
Status save_window_states(const AppHandle& app);
// The same on the window's thread, which never waits for the disk: the
// geometry is recorded there and the file written on the blocking pool,
// whose result reaches `done`, if given.
void save_window_states_in_background(const AppHandle& app, const std::function<void(Status)>& done = {});
// Applies the saved record of `label` to its window.
Status restore_window_state(const AppHandle& app, std::string_view label, GeometryParts parts);

}  // namespace quon_lumora::platform::window_state
