// Window and drag-and-drop events as the page receives them.
#include "platform/framework/internal/builtin_commands.hpp"

namespace quon_lumora::platform {

namespace {

Json position_of(const WindowEvent& event) { return Json{{"x", event.position.x}, {"y", event.position.y}}; }

Json paths_of(const WindowEvent& event) {
    // Starting from an explicit array makes an event with no paths give [] to the page; a default
    // Json would stay null when the loop adds nothing.
    Json paths = Json::array();
    for (const auto& path : event.paths) paths.push_back(path.string());
    return paths;
}

}  // namespace

// Maps a window event to the name and payload the page listens for. An empty result means the page
// has no event for that kind, while a null payload belongs to a real event that carries no data.
std::optional<std::pair<std::string, Json>> page_event_of(const WindowEvent& event) {
    switch (event.kind) {
        case WindowEventKind::Resized:
            return std::pair{std::string("tauri://resize"),
                             Json{{"width", event.size.width}, {"height", event.size.height}}};
        case WindowEventKind::Moved: return std::pair{std::string("tauri://move"), position_of(event)};
        case WindowEventKind::Focused:
            // One kind covers both changes of focus, so the flag picks the name: true gives focus,
            // false gives blur.
            return std::pair{std::string(event.focused ? "tauri://focus" : "tauri://blur"), Json(nullptr)};
        case WindowEventKind::ScaleFactorChanged:
            return std::pair{std::string("tauri://scale-change"),
                             Json{{"scaleFactor", event.scale_factor},
                                  {"size", {{"width", event.size.width}, {"height", event.size.height}}}}};
        case WindowEventKind::DragEnter:
            return std::pair{std::string("tauri://drag-enter"),
                             Json{{"paths", paths_of(event)}, {"position", position_of(event)}}};
        case WindowEventKind::DragOver:
            // Only the position goes out while the drag moves; the paths travel with the enter and
            // drop events.
            return std::pair{std::string("tauri://drag-over"), Json{{"position", position_of(event)}}};
        case WindowEventKind::DragDrop:
            return std::pair{std::string("tauri://drag-drop"),
                             Json{{"paths", paths_of(event)}, {"position", position_of(event)}}};
        case WindowEventKind::DragLeave: return std::pair{std::string("tauri://drag-leave"), Json(nullptr)};
        case WindowEventKind::CloseRequested:
        case WindowEventKind::Destroyed:
        // These kinds are named instead of caught by a default label, so a compiler that checks
        // enum switches can point out a kind added later.
        case WindowEventKind::Other: return std::nullopt;
    }
    // Reached only when the kind holds a value that none of the cases names.
    return std::nullopt;
}

}  // namespace quon_lumora::platform
