// What reaches the program from outside the page, and what it hands out:
// files dragged onto a window, the clipboard, links and paths handed to the
// system's opener, and items shown selected in the file manager.
#include "platform/gtk/internal/gtk_platform.hpp"

#include <future>
#include <memory>

#include "base/log.hpp"
#include "platform/posix/process.hpp"

namespace quon_lumora::platform::gtk {

std::optional<std::string> local_path_of_uri(const char* uri) {
    if (uri == nullptr) return std::nullopt;
    g_autofree gchar* host = nullptr;
    // GLib refuses an escaped NUL or slash and a URI that is not absolute.
    g_autofree gchar* path = g_filename_from_uri(uri, &host, nullptr);
    const bool local = path != nullptr &&
                       (host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0);
    std::optional<std::string> answer;
    if (local && path[0] == '/') answer = std::string(path);
    return answer;
}

Status open_externally(const std::string& uri, std::optional<std::chrono::milliseconds> wait) {
    if (!(uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:"))) {
        return fail("Only web and mail links can be opened");
    }
    auto opened = run_opener(uri, wait);
    if (!opened) log::warn("Could not open {}: {}", uri.substr(0, 200), opened.error());
    return opened;
}

// Off the main thread (the sign-in's worker) the caller learns whether the
// opener found a handler; the main thread never waits for it.
Status GtkPlatform::open_url(const std::string& url) {
    return open_externally(url, on_main_thread() ? std::nullopt : std::optional(opener_wait_));
}

GDBusConnection* session_bus() {
    // Looked up once; without a session bus every reveal opens the folder.
    static GDBusConnection* bus = [] {
        // Held for the life of the process.
        g_autoptr(GError) error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (connection == nullptr) log::info("No session bus: {}", error != nullptr ? error->message : "unknown error");
        return connection;
    }();
    return bus;
}

namespace {

struct PendingReveal {
    GtkPlatform* platform;
    std::filesystem::path folder;
};

void on_show_items_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) return;
    log::info("No file manager selected the item ({}); opening its folder",
              error != nullptr ? error->message : "unknown error");
    if (auto opened = pending->platform->open_path(pending->folder); !opened) {
        log::warn("Could not open {}: {}", pending->folder.string(), opened.error());
    }
}

}  // namespace

Status GtkPlatform::reveal_path(const std::filesystem::path& path) {
    auto item = opener_argument_for(path);
    QL_TRY(item);
    const std::filesystem::path folder = folder_to_reveal(*item);
    GDBusConnection* bus = session_bus();
    g_autofree gchar* uri = bus != nullptr ? g_filename_to_uri(item->c_str(), nullptr, nullptr) : nullptr;
    if (uri == nullptr) return open_path(folder);
    // Answered later: a file manager started by the bus may take a while,
    // and the main loop does not wait for it. A folder opens to show what
    // it holds (ShowFolders); anything else is selected in its folder.
    const gchar* uris[] = {uri, nullptr};
    const char* method = folder == *item ? "ShowFolders" : "ShowItems";
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", method, g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &on_show_items_answered,
                           new PendingReveal{this, folder});
    return {};
}

namespace {

// The desktop's clipboard. A display without a seat (a Wayland compositor
// with no input, say) has none, and GTK's clipboard calls crash there.
Result<GtkClipboard*> desktop_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || gdk_display_get_default_seat(display) == nullptr) {
        return fail("The clipboard is not available on this display.");
    }
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// GTK's clipboard lives on the main loop: other threads ask there.
template <class Read>
auto read_on_main_loop(GtkPlatform& platform, Read read) -> decltype(read()) {
    if (platform.on_main_thread()) return read();
    auto answer = std::make_shared<std::promise<decltype(read())>>();
    auto future = answer->get_future();
    platform.post([answer, read] { answer->set_value(read()); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("The clipboard could not be read.");
    }
}

}  // namespace

Status GtkPlatform::clipboard_write_text(const std::string& text) {
    QL_TRY_ASSIGN(GtkClipboard * clipboard, desktop_clipboard());
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

Result<RgbaImage> GtkPlatform::clipboard_read_image() {
    QL_TRY_ASSIGN(GtkClipboard * clipboard, desktop_clipboard());
    g_autoptr(GdkPixbuf) pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (pixbuf == nullptr) {
        return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
    }
    // Every pixel as four bytes, whatever the clipboard's own layout.
    g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? static_cast<GdkPixbuf*>(g_steal_pointer(&pixbuf))
                                                                 : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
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
    return image;
}

// The file manager's copy is a text/uri-list; only file URIs name local
// files.
Result<std::vector<std::string>> GtkPlatform::clipboard_read_files() {
    auto read = []() -> Result<std::vector<std::string>> {
        QL_TRY_ASSIGN(GtkClipboard * clipboard, desktop_clipboard());
        g_auto(GStrv) uris = gtk_clipboard_wait_for_uris(clipboard);
        std::vector<std::string> paths;
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
            if (auto path = local_path_of_uri(*uri)) paths.push_back(std::move(*path));
        }
        if (paths.empty()) {
            return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
        }
        return paths;
    };
    return read_on_main_loop(*this, read);
}

// The owner's own PNG when it offers one (an image copied from a browser or
// an editor), else its image in any other form, written as PNG.
Result<Bytes> GtkPlatform::clipboard_read_png(std::size_t max_bytes) {
    auto read = [max_bytes]() -> Result<Bytes> {
        QL_TRY_ASSIGN(GtkClipboard * clipboard, desktop_clipboard());
        const auto too_large = [max_bytes] {
            return fail(fmt::format("The clipboard image is larger than {} MiB.", max_bytes >> 20));
        };
        const auto no_image = [] { return fail("The clipboard holds no image."); };
        // Asked only for what the owner offers: some owners answer any
        // target with their one content.
        const GdkAtom png = gdk_atom_intern_static_string("image/png");
        GtkSelectionData* selection = gtk_clipboard_wait_is_target_available(clipboard, png) != FALSE
                                          ? gtk_clipboard_wait_for_contents(clipboard, png)
                                          : nullptr;
        if (selection != nullptr) {
            const gint length = gtk_selection_data_get_length(selection);
            const guchar* data = gtk_selection_data_get_data(selection);
            Result<Bytes> answer = length <= 0 || data == nullptr ? no_image()
                                   : static_cast<std::size_t>(length) > max_bytes
                                       ? too_large()
                                       : Result<Bytes>(Bytes(data, data + length));
            gtk_selection_data_free(selection);
            return answer;
        }
        if (gtk_clipboard_wait_is_image_available(clipboard) == FALSE) return no_image();
        g_autoptr(GdkPixbuf) pixbuf = gtk_clipboard_wait_for_image(clipboard);
        if (pixbuf == nullptr) return no_image();
        g_autofree gchar* buffer = nullptr;
        gsize size = 0;
        if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) == FALSE) {
            return fail("The clipboard image could not be written as PNG.");
        }
        if (size > max_bytes) return too_large();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
        return Bytes(bytes, bytes + size);
    };
    return read_on_main_loop(*this, read);
}

void GtkAppWindow::connect_file_drops() {
    g_signal_connect(webview_, "drag-drop", G_CALLBACK(&GtkAppWindow::on_drag_drop), this);
    g_signal_connect(webview_, "drag-data-received", G_CALLBACK(&GtkAppWindow::on_drag_data_received), this);
}

namespace {

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
    }
    return false;
}

std::vector<std::filesystem::path> local_paths_of(GtkSelectionData* selection) {
    std::vector<std::filesystem::path> paths;
    g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        if (auto path = local_path_of_uri(*uri)) paths.emplace_back(std::move(*path));
    }
    return paths;
}

}  // namespace

// GTK tells a drag's files only when asked for them: a drag of files asks
// on entering, and the page sees the enter, with the paths, once they come.
gboolean GtkAppWindow::drag_moved(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
    const int factor = scale();
    const PhysicalPosition position{x * factor, y * factor};
    if (!drag_inside_) {
        drag_inside_ = true;
        if (offers_uri_list(context)) {
            enter_pending_ = true;
            enter_data_requested_ = true;
            enter_position_ = position;
            over_while_pending_.reset();
            gtk_drag_get_data(widget, context, uri_list_target(), time);
            return FALSE;
        }
        enter_position_ = position;
        finish_drag_enter({});
        return FALSE;
    }
    if (enter_pending_) {
        over_while_pending_ = position;
        return FALSE;
    }
    WindowEvent event;
    event.kind = WindowEventKind::DragOver;
    event.position = position;
    raise(event);
    return FALSE;
}

void GtkAppWindow::finish_drag_enter(std::vector<std::filesystem::path> paths) {
    enter_pending_ = false;
    WindowEvent event;
    event.kind = WindowEventKind::DragEnter;
    event.position = enter_position_;
    event.paths = std::move(paths);
    raise(event);
    if (over_while_pending_) {
        WindowEvent over;
        over.kind = WindowEventKind::DragOver;
        over.position = *over_while_pending_;
        over_while_pending_.reset();
        raise(over);
    }
}

// GTK sends "drag-leave" right before "drag-drop" as well: this runs once
// the drop, if any, has started.
void GtkAppWindow::drag_left() {
    if (!drag_inside_ || drop_requested_) return;
    drag_inside_ = false;
    // A file list that never came: the page still sees the drag come and go.
    if (enter_pending_) finish_drag_enter({});
    WindowEvent event;
    event.kind = WindowEventKind::DragLeave;
    raise(event);
}

// A drop of files is the program's, not the page's: ask for the URI list
// and keep the webview from loading the file.
gboolean GtkAppWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    GdkAtom uri_list = uri_list_target();
    if (!offers_uri_list(context)) return FALSE;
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
    // Answers come in the order asked: the entering drag's list first.
    if (self->enter_data_requested_ && gtk_selection_data_get_target(selection) == uri_list_target()) {
        self->enter_data_requested_ = false;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        if (self->enter_pending_) self->finish_drag_enter(local_paths_of(selection));
        return;
    }
    if (!self->drop_requested_) return;  // the webview's own request while dragging
    self->drop_requested_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");

    WindowEvent event;
    event.kind = WindowEventKind::DragDrop;
    event.position = self->drop_position_;
    event.paths = local_paths_of(selection);
    gtk_drag_finish(context, event.paths.empty() ? FALSE : TRUE, FALSE, time);
    if (!event.paths.empty() && self->platform_.hooks().window_event) {
        self->platform_.hooks().window_event(*self, event);
    }
}

}  // namespace quon_lumora::platform::gtk
