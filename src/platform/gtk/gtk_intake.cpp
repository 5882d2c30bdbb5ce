// What reaches the program from outside the page: files dropped on a window,
// the clipboard, and links handed to the system's opener.
#include "platform/gtk/gtk_platform.hpp"

#include <future>

#include "base/log.hpp"
#include "platform/posix/process.hpp"

#include <thread>

namespace quon_lumora::platform::gtk {

Status open_externally(const std::string& uri) {
    if (!(uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:"))) {
        return fail("Only web and mail links can be opened");
    }
    posix::SpawnOptions options;
    options.program = "xdg-open";
    options.args = {uri};
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    if (!child) {
        log::warn("Could not open {}: {}", uri.substr(0, 200), child.error());
        return fail(child.error());
    }
    // The opener returns quickly; reap it without holding up the caller.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return {};
}

Status GtkPlatform::open_url(const std::string& url) { return open_externally(url); }

Status GtkPlatform::clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

Result<RgbaImage> GtkPlatform::clipboard_read_image() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (pixbuf == nullptr) {
        return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
    }
    // Every pixel as four bytes, whatever the clipboard's own layout.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::size_t>(image.width) * 4);
    }
    g_object_unref(rgba);
    return image;
}

// The file manager's copy is a text/uri-list; only file URIs name local
// files. GTK's clipboard lives on the main loop, so other threads ask there.
Result<std::vector<std::string>> GtkPlatform::clipboard_read_files() {
    auto read = []() -> Result<std::vector<std::string>> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gchar** uris = gtk_clipboard_wait_for_uris(clipboard);
        std::vector<std::string> paths;
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
            gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
            if (path == nullptr) continue;
            paths.emplace_back(path);
            g_free(path);
        }
        g_strfreev(uris);
        if (paths.empty()) {
            return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
        }
        return paths;
    };
    if (on_main_thread()) return read();
    auto answer = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
    auto future = answer->get_future();
    post([answer, read] { answer->set_value(read()); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("The clipboard could not be read.");
    }
}

void GtkAppWindow::connect_file_drops() {
    g_signal_connect(webview_, "drag-drop", G_CALLBACK(&GtkAppWindow::on_drag_drop), this);
    g_signal_connect(webview_, "drag-data-received", G_CALLBACK(&GtkAppWindow::on_drag_data_received), this);
}

// A drop of files is the program's, not the page's: ask for the URI list
// and keep the webview from loading the file.
gboolean GtkAppWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    bool offers_files = false;
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        offers_files = offers_files || GDK_POINTER_TO_ATOM(t->data) == uri_list;
    }
    if (!offers_files) return FALSE;
    self->drop_requested_ = true;
    self->drag_inside_ = false;
    self->drop_position_ = {x * self->scale(), y * self->scale()};
    gtk_drag_get_data(widget, context, uri_list, time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void GtkAppWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                         GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->drop_requested_) return;  // the webview's own request while dragging
    self->drop_requested_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");

    WindowEvent event;
    event.kind = WindowEventKind::DragDrop;
    event.position = self->drop_position_;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri != nullptr; ++uri) {
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                event.paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, event.paths.empty() ? FALSE : TRUE, FALSE, time);
    if (!event.paths.empty() && self->platform_.hooks().window_event) {
        self->platform_.hooks().window_event(*self, event);
    }
}

}  // namespace quon_lumora::platform::gtk
