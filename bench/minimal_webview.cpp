// The floor the shell's webview costs are measured against: the smallest
// WebKitGTK program that shows the same page the same way. One window, a
// custom scheme serving a folder's files from memory, and the same page
// script the shell's benchmarks inject. It has no tray, no state on disk
// and no start-up work of its own.
//
//   minimal_webview [--webkit-default] SITE SCRIPT [BRIDGE]
//
// Its engine has the shell's set-up (src/platform/gtk/gtk_engine_settings),
// taken from the shell's own source, so that a row compares the shell's
// work with nothing but the engine's; --webkit-default leaves it at
// WebKit's defaults instead, for what the shell's set-up gains a user.
//
// SITE is the folder served as lumora://localhost/: every file is read into
// memory at start and answered with the headers of its "NAME.headers" file
// beside it (one "Name: value" a line), so the page comes with the bytes and
// the headers the shell sends; a path it does not have gets index.html, as
// in the shell. SCRIPT is the page script injected at document end. POST
// /__report writes its body to standard error as one line, prefixed
// "[webview] " like the shell's forwarded console lines.
//
// BRIDGE, for the IPC rows, is the shell's own page bridge, injected at
// document start as the shell injects it, so that a call does the same
// work in the page on both sides. Its requests reach an "ipc" scheme that
// answers as plainly as a program can, with the headers the shell's
// answers carry: a call's body is read whole and answered with "null",
// "__echo" answers the body back, "plugin:event|listen" an id, and
// "plugin:event|emit" answers the request for events the page keeps open
// with that one event, then the call itself.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_engine_settings.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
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
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(body)));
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

// --- the bridge's scheme -------------------------------------------------------

// The headers of every answer of the shell's IPC scheme.
Headers ipc_headers(const char* type, gsize size) {
    return {{"Content-Type", type},
            {"Access-Control-Allow-Origin", "lumora://localhost"},
            {"Access-Control-Expose-Headers", "Content-Type"},
            {"Cache-Control", "no-store"},
            {"Content-Length", std::to_string(size)}};
}

void ipc_answer(WebKitURISchemeRequest* request, GBytes* body, const char* type) {
    answer(request, body, ipc_headers(type, g_bytes_get_size(body)));
}

void ipc_answer(WebKitURISchemeRequest* request, std::string text) {
    GBytes* body = g_bytes_new(text.data(), text.size());
    ipc_answer(request, body, "application/json");
    g_bytes_unref(body);
}

// The page's open request for events, and the events that wait for it as
// the elements of a JSON array.
WebKitURISchemeRequest* events_request = nullptr;
std::string waiting_events;

void hand_over_events() {
    if (events_request == nullptr || waiting_events.empty()) return;
    ipc_answer(events_request, "[" + waiting_events + "]");
    g_object_unref(events_request);
    events_request = nullptr;
    waiting_events.clear();
}

// `{"event":NAME,"payload":VALUE}` as the bridge writes it, as the element
// [NAME,VALUE].
std::string event_element(std::string_view args) {
    constexpr std::string_view head = "{\"event\":";
    constexpr std::string_view middle = ",\"payload\":";
    const auto split = args.find(middle);
    if (!args.starts_with(head) || split == std::string_view::npos || !args.ends_with('}')) return "[\"\",null]";
    const std::string_view name = args.substr(head.size(), split - head.size());
    const std::string_view payload = args.substr(split + middle.size(), args.size() - 1 - split - middle.size());
    std::string element = "[";
    element.append(name);
    element += ',';
    element.append(payload);
    element += ']';
    return element;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
        Headers headers = ipc_headers("text/plain", 0);
        headers.emplace_back("Access-Control-Allow-Methods", "POST");
        headers.emplace_back("Access-Control-Allow-Headers", "*");
        headers.emplace_back("Access-Control-Max-Age", "600");
        GBytes* empty = g_bytes_new(nullptr, 0);
        answer(request, empty, headers);
        g_bytes_unref(empty);
        return;
    }
    const char* raw = webkit_uri_scheme_request_get_path(request);
    g_autofree char* decoded = g_uri_unescape_string(raw == nullptr ? "" : raw, nullptr);
    const std::string_view command = decoded == nullptr ? "" : std::string_view(decoded).substr(1);
    if (command == "__events") {
        if (events_request != nullptr) {
            ipc_answer(events_request, "[]");
            g_object_unref(events_request);
        }
        events_request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        hand_over_events();
        return;
    }
    GBytes* body = read_body(request);
    if (command == "__echo") {
        ipc_answer(request, body, "application/octet-stream");
    } else if (command == "plugin:event|listen") {
        ipc_answer(request, "1");
    } else if (command == "plugin:event|emit") {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        if (!waiting_events.empty()) waiting_events += ',';
        waiting_events += event_element(std::string_view(data == nullptr ? "" : data, size));
        hand_over_events();
        ipc_answer(request, "null");
    } else {
        ipc_answer(request, "null");
    }
    g_bytes_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
    const bool webkit_default = argc > 1 && std::strcmp(argv[1], "--webkit-default") == 0;
    if (webkit_default) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: minimal_webview [--webkit-default] SITE SCRIPT [BRIDGE]\n");
        return 2;
    }
    load_site(argv[1]);
    gchar* script = nullptr;
    if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    gchar* bridge = nullptr;
    if (argc == 4 && !g_file_get_contents(argv[3], &bridge, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 2;
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    namespace engine = quon_lumora::platform::gtk::engine;
    WebKitWebContext* context = webkit_default ? webkit_web_context_get_default() : engine::new_web_context(nullptr);
    webkit_web_context_register_uri_scheme(context, "lumora", on_request, nullptr, nullptr);
    // As the shell registers its two schemes.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"lumora", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (bridge != nullptr) {
        WebKitUserScript* bridge_script = webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                                 nullptr);
        webkit_user_content_manager_add_script(content, bridge_script);
        webkit_user_script_unref(bridge_script);
        g_free(bridge);
    }
    WebKitUserScript* user_script = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_free(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* webview = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!webkit_default) engine::apply_view_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(webview)));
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
