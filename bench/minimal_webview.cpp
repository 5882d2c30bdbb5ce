// The floor the shell's webview costs are measured against: the smallest
// WebKitGTK program that shows the same page the same way. One window, one
// custom scheme serving a folder's files from memory, and the same page
// script the shell's benchmarks inject. It has no bridge, no tray, no state
// on disk and no start-up work of its own.
//
//   minimal_webview SITE SCRIPT
//
// SITE is the folder served as lumora://localhost/: every file is read into
// memory at start and answered with the headers of its "NAME.headers" file
// beside it (one "Name: value" a line), so the page comes with the bytes and
// the headers the shell sends; a path it does not have gets index.html, as
// in the shell. SCRIPT is the page script injected at document end. Three
// paths are its own: POST /__constant reads the request body once and
// answers "0"; POST /__echo answers the request body; POST /__report writes
// its body to standard error as one line, prefixed "[webview] " like the
// shell's forwarded console lines.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Asset {
    GBytes* body = nullptr;
    Headers headers;
};

std::map<std::string, Asset> site;

void answer(WebKitURISchemeRequest* request, GBytes* body, const Headers& headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    g_object_unref(stream);
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void answer(WebKitURISchemeRequest* request, GBytes* body, const char* type) {
    answer(request, body, Headers{{"Content-Type", type}});
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void load_site(const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".headers") continue;
        std::string bytes = read_whole(entry.path());
        Asset asset;
        asset.body = g_bytes_new(bytes.data(), bytes.size());
        std::ifstream lines(entry.path().string() + ".headers");
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) asset.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        site["/" + entry.path().lexically_relative(root).generic_string()] = std::move(asset);
    }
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
    if (path == "/__echo") {
        GBytes* body = read_body(request);
        answer(request, body, "application/octet-stream");
        g_bytes_unref(body);
        return;
    }
    auto found = site.find(path);
    if (found == site.end()) found = site.find("/index.html");
    if (found == site.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    answer(request, found->second.body, found->second.headers);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SITE SCRIPT\n", argv[0]);
        return 2;
    }
    load_site(argv[1]);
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
