// The floor the shell's webview costs are measured against: the smallest
// WebKitGTK program that shows the same page the same way. One window, one
// custom scheme serving the files of a folder, and the same page script the
// shell's benchmarks inject. It has no bridge, no tray, no state on disk and
// no start-up work of its own.
//
//   minimal_webview ROOT SCRIPT
//
// ROOT is the folder served as lumora://localhost/ (index.html for "/"),
// SCRIPT the page script injected at document end. Two paths are its own:
// POST /__constant reads the request body once and answers "0";
// POST /__report writes its body to standard error as one line, prefixed
// "[webview] " like the shell's forwarded console lines.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string root;

void answer(WebKitURISchemeRequest* request, GBytes* body, const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    g_object_unref(stream);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The whole body in one buffer, as any program that wants the bytes reads it.
GBytes* read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return g_bytes_new(nullptr, 0);
    GByteArray* bytes = g_byte_array_new();
    guint8 chunk[65536];
    for (;;) {
        const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (n <= 0) break;
        g_byte_array_append(bytes, chunk, static_cast<guint>(n));
    }
    g_object_unref(stream);
    return g_byte_array_free_to_bytes(bytes);
}

const char* content_type(const std::string& path) {
    auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw == nullptr || *raw == '\0' || std::strcmp(raw, "/") == 0 ? "/index.html" : raw;
    if (path == "/__constant") {
        GBytes* body = read_body(request);
        g_bytes_unref(body);
        GBytes* zero = g_bytes_new_static("0", 1);
        answer(request, zero, "application/json");
        g_bytes_unref(zero);
        return;
    }
    if (path == "/__report") {
        GBytes* body = read_body(request);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        std::fprintf(stderr, "[webview] %.*s\n", static_cast<int>(size), data == nullptr ? "" : data);
        std::fflush(stderr);
        g_bytes_unref(body);
        GBytes* empty = g_bytes_new(nullptr, 0);
        answer(request, empty, "text/plain");
        g_bytes_unref(empty);
        return;
    }
    if (path.find("..") != std::string::npos) path = "/missing";
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((root + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* body = g_bytes_new_take(contents, length);
    answer(request, body, content_type(path));
    g_bytes_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROOT SCRIPT\n", argv[0]);
        return 2;
    }
    root = argv[1];
    gchar* script = nullptr;
    if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "lumora", on_request, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_free(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* webview =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), webview);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview), "lumora://localhost/index.html");

    auto quit = [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    gtk_main();
    return 0;
}
