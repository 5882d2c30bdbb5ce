// Window "main"'s address and the geometry the window-state file keeps.
#include "platform/gtk/internal/gtk_platform.hpp"

namespace quon_lumora::platform::gtk {

Result<std::string> GtkAppWindow::url() const {
    expect_window_thread(__func__);
    const char* uri = webkit_web_view_get_uri(webview_);
    if (uri == nullptr) return fail("the window has not loaded a page yet");
    // WebKit owns the string behind `uri` and may replace it on the next navigation, so the caller
    // gets a copy.
    return std::string(uri);
}

Result<WindowGeometry> GtkAppWindow::geometry() const {
    expect_window_thread(__func__);
    auto size = inner_size();
    auto position = outer_position();
    QL_TRY(size);
    QL_TRY(position);
    auto minimized = is_minimized();
    WindowGeometry g;
    g.width = size->width;
    g.height = size->height;
    g.x = position->x;
    g.y = position->y;
    g.maximized = maximized_;
    // A failed minimized query counts as not minimized, whereas size and position are dereferenced
    // above and so must have succeeded.
    g.minimized = minimized && *minimized;
    g.visible = gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE;
    g.decorated = gtk_window_get_decorated(window_) == TRUE;
    g.fullscreen = fullscreen_;
    return g;
}

Status GtkAppWindow::apply_geometry(const WindowGeometry& geometry, GeometryParts parts) {
    expect_window_thread(__func__);
    // A width or height of zero or less, such as 0x600, skips the resize without an error;
    // position and maximized are still applied.
    if (parts.size && geometry.width > 0 && geometry.height > 0) {
        if (auto done = set_size(
                WindowSize{static_cast<double>(geometry.width), static_cast<double>(geometry.height), true});
            !done) {
            return done;
        }
    }
    if (parts.position) {
        // A failure here returns with the new size already in place and the maximized state
        // untouched; nothing is rolled back.
        if (auto done = set_position(
                WindowPosition{static_cast<double>(geometry.x), static_cast<double>(geometry.y), true});
            !done) {
            return done;
        }
    }
    // Only the maximized state is restored here: the minimized, visible, decorated and fullscreen
    // values that geometry() fills in are not read.
    if (parts.maximized) {
        if (geometry.maximized) {
            gtk_window_maximize(window_);
        } else if (maximized_) {
            gtk_window_unmaximize(window_);
        }
    }
    return {};
}

}  // namespace quon_lumora::platform::gtk
