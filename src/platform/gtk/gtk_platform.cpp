// The GTK platform: the main loop, the web context with the page and IPC
// schemes, and the windows.
#include "platform/gtk/internal/gtk_platform.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/framework/page_serving.hpp"
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/gtk/gtk_engine_settings.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/random.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>
#include <utility>

namespace quon_lumora::platform::gtk {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers a scheme request with a status, headers (Content-Type among them:
// WebKit adds none of its own) and a body, which WebKit reads from the
// buffer that holds it. Takes `taken_body` over.
void finish(WebKitURISchemeRequest* request, int status, const HeaderList& headers, GInputStream* stream, gsize size) {
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : status == 404 ? "Not Found" : "Error";
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    // The page's bridge reads a large answer into one buffer of this size.
    soup_message_headers_set_content_length(soup_headers, static_cast<goffset>(size));
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void finish(WebKitURISchemeRequest* request, int status, const HeaderList& headers, GBytes* taken_body) {
    g_autoptr(GBytes) body = taken_body;
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    finish(request, status, headers, stream, g_bytes_get_size(body));
}

void finish(WebKitURISchemeRequest* request, int status, const HeaderList& headers, std::string body) {
    finish(request, status, headers, take_bytes(std::move(body)));
}

HeaderList make_ipc_headers(std::string content_type) {
    return {{"Content-Type", std::move(content_type)},
            {"Access-Control-Allow-Origin", std::string(page_origin)},
            {"Access-Control-Expose-Headers", "Content-Type"},
            {"Cache-Control", "no-store"}};
}

// Built once: every answer of a call carries one of these.
const HeaderList& ipc_headers(std::string_view content_type) {
    static const HeaderList json = make_ipc_headers("application/json");
    static const HeaderList bytes = make_ipc_headers("application/octet-stream");
    static const HeaderList text = make_ipc_headers("text/plain");
    return content_type == "application/json" ? json : content_type == "application/octet-stream" ? bytes : text;
}

void finish_answer(WebKitURISchemeRequest* request, IpcAnswer answer) {
    const int status = answer ? 200 : 400;
    const bool raw = answer && std::holds_alternative<Bytes>(*answer);
    finish(request, status, ipc_headers(raw ? "application/octet-stream" : "application/json"),
           answer_body(std::move(answer)));
}

}  // namespace

void finish_ipc_json(WebKitURISchemeRequest* request, std::string body) {
    finish(request, 200, ipc_headers("application/json"), std::move(body));
}

void finish_ipc_json(WebKitURISchemeRequest* request, std::vector<std::string> pieces) {
    // The stream walks the whole list of its parts on every addition: small
    // pieces (a batch of thousands of output lines) are joined into parts of
    // at most 64 KiB first, each piece freed once copied and each part's
    // buffer made once at that size, so the answer is made in time linear in
    // its size and never held twice.
    constexpr std::size_t part_size = 64 * 1024;
    g_autoptr(GInputStream) stream = g_memory_input_stream_new();
    gsize size = 0;
    const auto add = [&](std::string&& text) {
        size += text.size();
        g_autoptr(GBytes) bytes = take_bytes(std::move(text));
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    };
    std::string part;
    for (auto& piece : pieces) {
        if (!part.empty() && part.size() + piece.size() > part_size) add(std::exchange(part, {}));
        if (piece.size() >= part_size) {
            add(std::move(piece));
            continue;
        }
        if (part.empty()) part.reserve(part_size);
        part += piece;
        std::string().swap(piece);
    }
    if (!part.empty()) add(std::move(part));
    finish(request, 200, ipc_headers("application/json"), stream, size);
}

namespace {

std::string_view text_of(const Bytes& body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

HeaderList request_headers(WebKitURISchemeRequest* request) {
    HeaderList headers;
    SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
    if (soup == nullptr) return headers;
    headers.reserve(12);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        // Header names are ASCII: no locale's case rules apply.
        std::string lower = name;
        for (auto& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        headers.emplace_back(std::move(lower), value);
    }
    return headers;
}

std::string random_token() {
    // Without a random source no page could prove itself: refuse to start.
    std::array<std::uint8_t, 24> bytes{};
    posix::fill_random_or_abort(bytes);
    return encoding::hex_lower(bytes);
}

void grant_own_page_notifications(WebKitWebContext* context, gpointer) {
    g_autoptr(WebKitSecurityOrigin) own = webkit_security_origin_new_for_uri(std::string(page_origin).c_str());
    GList allowed{own, nullptr, nullptr};
    webkit_web_context_initialize_notification_permissions(context, &allowed, nullptr);
}

// The platform whose children the end of the display must stop.
GtkPlatform* display_owner = nullptr;

// Xlib ends the process once its I/O error handler returns, and GDK's own
// handler exits at once: ours runs the clean-up first. Xlib is reached
// through the loaded library, so that this file needs no X header.
using XIOErrorHandler = int (*)(void* display);
using SetXIOErrorHandler = XIOErrorHandler (*)(XIOErrorHandler);

int on_x_io_error(void*) {
    if (display_owner != nullptr) display_owner->display_lost("the X connection was lost");
    ::_exit(1);
}

void on_display_closed(GdkDisplay*, gboolean, gpointer) {
    if (display_owner != nullptr) display_owner->display_lost("the display was closed");
}

void watch_display(GtkPlatform& platform) {
    display_owner = &platform;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
    if (std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return;
    if (auto set = reinterpret_cast<SetXIOErrorHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"))) {
        set(&on_x_io_error);
    }
}

}  // namespace

void GtkPlatform::display_lost(const char* why) {
    // Once: the clean-up's own logging must not come back here.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        log::warn("The display went away ({}); stopping the children before exiting", why);
        close_open_dialogs(false);
        if (hooks_.run_event) hooks_.run_event(RunEvent{.kind = RunEventKind::Exit, .exit_code = 1});
        log::info("Exiting after the display went away");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

GtkPlatform::GtkPlatform(const TestSwitches& switches)
    : main_thread_(std::this_thread::get_id()),
      ipc_token_(random_token()),
      opener_wait_(switches.opener_wait.value_or(opener_wait_limit)),
      permission_dialog_answer_(switches.permission_dialog_answer),
      file_dialog_answer_(switches.file_dialog_answer) {
    bridge_script_ = gtk::bridge_script(ipc_token_, ipc_origin);
    if (const std::string& path = switches.automation_script_path; !path.empty()) {
        constexpr std::size_t automation_script_max_bytes = 16 * 1024 * 1024;
        auto script = posix::read_file(path, {automation_script_max_bytes, "the script is larger than 16 MiB"});
        if (script) {
            log::warn("Automation script {} runs in window main", path);
            automation_script_ = std::move(*script);
            // Automated checks may lower the body limit, to reach it cheaply.
            if (const auto& limit = switches.automation_body_limit) {
                if (const std::size_t lower = announced_body_size(&*limit); lower > 0 && lower < body_limit_) {
                    body_limit_ = lower;
                }
            }
        } else {
            log::error("Automation script {} could not be read: {}", path, script.error());
        }
    }
}

GtkPlatform::~GtkPlatform() {
    if (bus_wait_) g_cancellable_cancel(bus_wait_.get());
    if (portal_subscription_ != 0) g_dbus_connection_signal_unsubscribe(session_bus(), portal_subscription_);
}

GObjectPtr<WebKitWebContext> GtkPlatform::create_web_context() {
    const Paths paths = Paths::resolve(context_->identifier);
    g_autoptr(WebKitWebsiteDataManager) data = nullptr;
    if (paths.cache_dir && paths.config_dir) {
        // The cache lives in the application's cache folder, so the
        // once-per-version clearing has something to clear.
        data = webkit_website_data_manager_new("base-cache-directory", paths.cache_dir->c_str(), "base-data-directory",
                                               (*paths.config_dir / "webview").c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    // The engine's set-up is the one the benchmarks' bare program has too.
    auto context = GObjectPtr<WebKitWebContext>::adopt(engine::new_web_context(data));
    WebKitWebContext* web = context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    for (auto scheme : {page_scheme, ipc_scheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // The page's own Notification is granted, as the notification plug-in
    // answers: every web process learns it before it loads a page.
    g_signal_connect(web, "initialize-notification-permissions", G_CALLBACK(&grant_own_page_notifications), nullptr);
    webkit_web_context_register_uri_scheme(web, std::string(page_scheme).c_str(), &GtkPlatform::on_page_request, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web, std::string(ipc_scheme).c_str(), &GtkPlatform::on_ipc_request, this,
                                           nullptr);
    return context;
}

namespace {

// Why no window could open, and what to do: the variables GTK looked at,
// as they were, and where the program runs.
std::string no_display_text() {
    const auto shown = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0' ? fmt::format("{}={}", name, value)
                                                  : fmt::format("{} is not set", name);
    };
    const std::string_view program = program_identity().name;
    return fmt::format(
        "Could not open a display for the window ({}, {}). Start {} from a desktop session, or, "
        "without one, under a virtual display: xvfb-run {}",
        shown("WAYLAND_DISPLAY"), shown("DISPLAY"), program, program);
}

}  // namespace

int GtkPlatform::run(const AppContext& context, PlatformHooks hooks) {
    main_thread_ = std::this_thread::get_id();
    hooks_ = std::move(hooks);
    context_ = &context;
    // The program is known to the desktop by its application id: its
    // windows' class (X11) and app id (Wayland) name the desktop entry
    // "<id>.desktop", as its session registration does.
    g_set_prgname(context.identifier.c_str());
    // What screen readers and switchers call the program; without it ATK
    // falls back to the program name, the application id.
    g_set_application_name(context.product_name.c_str());
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        log::error("{}", no_display_text());
        return 1;
    }
    // Set after the initialisation, which would capitalise it.
    gdk_set_program_class(context.identifier.c_str());

    watch_display(*this);
    watch_appearance();
    web_context_ = create_web_context();
    for (const auto& config : context.windows) {
        windows_.emplace(config.label, std::make_unique<GtkAppWindow>(*this, config, web_context_.get()));
    }
    for (auto& [label, window] : windows_) window->load_start_page();
    if (hooks_.ready) {
        if (auto ready = hooks_.ready(); !ready) request_exit(setup_failure_exit_code);
    }
    bool exiting = false;
    {
        std::lock_guard lock(mutex_);
        exiting = exit_code_.has_value();
    }
    if (!exiting) gtk_main();
    close_open_dialogs(true);
    std::lock_guard lock(mutex_);
    if (exit_source_) g_source_destroy(exit_source_.get());
    return exit_code_.value_or(0);
}

void GtkPlatform::post(Task task) {
    auto* boxed = new Task(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool GtkPlatform::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

namespace {

// The exit's source. Quitting gtk_main from a source that became ready while
// the loop slept leaves GDK's Wayland source with a prepared read that its
// check never balanced (a ready source of higher priority skips the checks
// of the others), and gtk_main's closing gdk_flush then waits for ever. So
// the source is never ready at a check: the pass that first sees it checks
// the display's source as usual, and the next pass, before it prepares
// anything of lower priority, quits. Its high priority keeps it ahead of
// whatever waits on the loop (a flood of D-Bus calls, say): the exit must
// not wait behind work it makes pointless.
struct ExitSource {
    GSource source;
    bool armed;
};

gboolean exit_source_prepare(GSource* source, gint* timeout) {
    *timeout = 0;
    return reinterpret_cast<ExitSource*>(source)->armed ? TRUE : FALSE;
}

gboolean exit_source_check(GSource* source) {
    reinterpret_cast<ExitSource*>(source)->armed = true;
    return FALSE;
}

gboolean exit_source_dispatch(GSource*, GSourceFunc, gpointer) {
    // A nested loop (a dialog's) quits first; the source stays until the
    // outermost has quit too.
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs exit_source_funcs = {&exit_source_prepare, &exit_source_check, &exit_source_dispatch, nullptr, {}, {}};

}  // namespace

void GtkPlatform::request_exit(int code) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) return;
        exit_code_ = code;
        source = g_source_new(&exit_source_funcs, sizeof(ExitSource));
        reinterpret_cast<ExitSource*>(source)->armed = false;
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_name(source, "quon-lumora exit");
        exit_source_.reset(source);
    }
    g_source_attach(source, nullptr);
}

void GtkPlatform::emit(const std::string& event, const Json& payload) {
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // On the main loop (a page's own emit) the events go out at once, as a
    // task posted from there would run at once too; from any other thread
    // they are queued, and arrive in the order they were sent.
    if (on_main_thread()) {
        deliver(event, std::move(text));
        return;
    }
    // A backend may print thousands of lines in a moment. A task of its own
    // for each would keep the main loop dispatching them all in one pass,
    // input and the webview's messages waiting, and would answer the page's
    // request at the first line: one task takes the queue over instead.
    bool post_task = false;
    {
        std::lock_guard lock(posted_events_mutex_);
        (void)posted_events_.push(event, std::move(text));  // a drop is told when the events are handed over
        post_task = !std::exchange(posted_events_task_, true);
    }
    if (post_task) post([this] { deliver_posted_events(); });
}

void GtkPlatform::deliver(const std::string& event, std::string payload_json) {
    // The last window takes the text over; the others hold copies.
    if (windows_.empty()) return;
    const auto last = std::prev(windows_.end());
    for (auto it = windows_.begin(); it != last; ++it) it->second->deliver_event(event, payload_json);
    last->second->deliver_event(event, std::move(payload_json));
}

void GtkPlatform::deliver_posted_events() {
    // A share at a time, the loop running in between: what a flood holds of
    // the main thread stays short, and all of a share goes to the page in
    // one answer.
    constexpr std::size_t share = 2048;
    std::vector<WaitingEvent> events;
    // What still waits behind this share, which the windows keep room for.
    std::size_t behind = 0;
    DroppedEvents dropped;
    bool more = false;
    {
        std::lock_guard lock(posted_events_mutex_);
        events = posted_events_.take_events(share);
        behind = posted_events_.bytes();
        dropped = posted_events_.take_dropped();
        more = !posted_events_.empty();
        posted_events_task_ = more;
    }
    if (dropped.count > 0) log::warn("{}", dropped_events_text(dropped));
    for (const WaitingEvent& event : events) behind += event.size;
    if (!windows_.empty()) {
        // As in deliver: the last window takes the text over.
        const auto last = std::prev(windows_.end());
        for (WaitingEvent& event : events) {
            behind -= event.size;
            for (auto it = windows_.begin(); it != last; ++it) {
                it->second->hold_event(event.name, event.payload_json, behind);
            }
            last->second->hold_event(event.name, std::move(event.payload_json), behind);
        }
    }
    for (auto& [label, window] : windows_) window->hand_over_held_events();
    if (more) post([this] { deliver_posted_events(); });
}

Window* GtkPlatform::window(std::string_view label) { return find_window(label); }

GtkAppWindow* GtkPlatform::find_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

GtkAppWindow* GtkPlatform::window_of(WebKitWebView* webview) {
    for (auto& [label, window] : windows_) {
        if (window->webview() == webview) return window.get();
    }
    return nullptr;
}

// --- page scheme -------------------------------------------------------------------

void GtkPlatform::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkPlatform*>(self)->serve_page(request);
}

void GtkPlatform::serve_page(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    platform::ServedAsset served = platform::serve_from_context(path == nullptr ? "" : path, context_);
    finish(request, served.status, served.headers, std::move(served.body));
}

// --- IPC scheme ----------------------------------------------------------------------

void GtkPlatform::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkPlatform*>(self)->handle_ipc(request);
}

namespace {

void answer_preflight(WebKitURISchemeRequest* request) {
    HeaderList headers = make_ipc_headers("text/plain");
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "*");
    // The webview's own default keeps an answer 5 s: a call after a pause
    // would pay a second round trip.
    headers.emplace_back("Access-Control-Max-Age", "600");
    finish(request, 204, headers, std::string());
}

// How far the handling of a call has come: each of the platform's own
// commands is answered at the first point where it has what it needs.
enum class CallStage {
    Received,  // nothing read, the caller not yet checked
    Accepted,  // the caller is the application's own page; the body unread
    BodyRead,  // the body read, not yet taken apart
    Parsed,    // the call as a command receives it
};

// What is known of a call so far.
struct OwnCall {
    WebKitURISchemeRequest* request;
    const GtkPlatform& platform;
    GtkAppWindow* window = nullptr;  // once accepted
    const Bytes* body = nullptr;     // once read
    IpcRequest* ipc = nullptr;       // once parsed
};

void answer_constant(OwnCall& call) {
    // The floor of a scheme round trip, for the IPC benchmark: it reads
    // nothing and runs nothing.
    finish(call.request, 200, ipc_headers("application/json"), "0");
}

void answer_events(OwnCall& call) { call.window->take_event_request(call.request); }

void answer_close_button(OwnCall& call) {
    // For automated checks on a desktop without a pointer: what the
    // window's close button does, through GTK's delete event.
    finish_ipc_json(call.request, "null");
    gtk_window_close(call.window->gtk_window());
}

void answer_console(OwnCall& call) {
    auto line = json::parse_strict(text_of(*call.body));
    if (line && line->is_object()) {
        const std::string level = line->value("level", "log");
        const std::string text = line->value("text", "");
        if (level == "error") {
            log::error("[webview] {}", text);
        } else if (level == "warn") {
            log::warn("[webview] {}", text);
        } else if (!call.platform.automation_script().empty()) {
            log::info("[webview] {}", text);
        } else {
            log::debug("[webview] {}", text);
        }
    }
    finish(call.request, 204, ipc_headers("text/plain"), std::string());
}

void answer_echo(OwnCall& call) {
    // For automated checks of the bridge: the body goes back as a command
    // receives it, raw bytes from the buffer they were read into.
    Payload& payload = call.ipc->payload;
    if (auto* json = std::get_if<Json>(&payload)) {
        finish_answer(call.request, IpcReply(std::move(*json)));
    } else if (auto* bytes = std::get_if<Bytes>(&payload)) {
        finish_answer(call.request, IpcReply(std::move(*bytes)));
    } else {
        finish_answer(call.request, IpcReply(Bytes{}));
    }
}

// The commands the platform answers itself. One for automated checks only
// is, without an automation script, a command like any other.
struct OwnCommand {
    std::string_view name;
    CallStage stage;
    bool automation_only;
    void (*answer)(OwnCall& call);
};

constexpr std::array own_commands = {
    OwnCommand{"__constant", CallStage::Received, true, answer_constant},
    OwnCommand{"__events", CallStage::Accepted, false, answer_events},
    OwnCommand{"__close_button", CallStage::Accepted, true, answer_close_button},
    OwnCommand{"__console", CallStage::BodyRead, false, answer_console},
    OwnCommand{"__echo", CallStage::Parsed, true, answer_echo},
};

// Answers the call when `command` is one of the platform's own at this
// stage; false when its handling goes on.
bool answer_own_command(std::string_view command, CallStage stage, OwnCall& call) {
    for (const OwnCommand& own : own_commands) {
        if (own.name != command || own.stage != stage) continue;
        if (own.automation_only && call.platform.automation_script().empty()) return false;
        own.answer(call);
        return true;
    }
    return false;
}

}  // namespace

void GtkPlatform::handle_ipc(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) == "OPTIONS") {
        answer_preflight(request);
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string command = platform::percent_decode_path(raw_path == nullptr ? "" : raw_path);
    if (command.starts_with('/')) command.erase(0, 1);
    OwnCall call{request, *this};
    if (answer_own_command(command, CallStage::Received, call)) return;
    HeaderList headers = request_headers(request);

    // Only the top-level document of our own page, carrying this run's
    // token, may call; the window is the one whose webview sent the call.
    GtkAppWindow* window = window_of(webkit_uri_scheme_request_get_web_view(request));
    const char* page = window != nullptr ? webkit_web_view_get_uri(window->webview()) : nullptr;
    const IpcVerdict verdict = judge_ipc_call(
        page != nullptr ? std::optional<std::string_view>(page) : std::nullopt,
        method != nullptr ? std::optional<std::string_view>(method) : std::nullopt, headers, ipc_token_);
    if (verdict != IpcVerdict::Accepted) {
        log::warn("Refused an IPC call of {} from outside the application's own page", command.substr(0, 100));
        finish_answer(request, fail(fmt::format("Command {} not allowed by ACL", command)));
        return;
    }
    call.window = window;
    if (answer_own_command(command, CallStage::Accepted, call)) return;

    const std::size_t announced = announced_body_size(find_header(headers, body_size_header));
    const bool event = command == "plugin:event|emit" || command == "plugin:event|emit_to";
    auto body = [&] {
        g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
        return read_request_body(stream, announced, event ? std::min(body_limit_, max_page_event_body) : body_limit_);
    }();
    if (!body) {
        finish_answer(request, fail(body.error()));
        return;
    }
    call.body = &*body;
    if (answer_own_command(command, CallStage::BodyRead, call)) return;

    IpcRequest ipc;
    ipc.command = command;
    ipc.window = window->label();
    ipc.headers = std::move(headers);
    auto payload = request_payload(std::move(*body), ipc.headers);
    if (!payload) {
        finish_answer(request, fail(fmt::format("invalid args for command `{}`: {}", command, payload.error())));
        return;
    }
    ipc.payload = std::move(*payload);
    call.ipc = &ipc;
    if (answer_own_command(command, CallStage::Parsed, call)) return;

    Responder responder = responder_for(request);
    if (hooks_.ipc) {
        hooks_.ipc(Invocation{std::move(ipc), std::move(responder)});
    } else {
        responder.respond(fail(command_not_found(command)));
    }
}

Responder GtkPlatform::responder_for(WebKitURISchemeRequest* request) {
    // The request's reference travels with the answer, so that it is
    // dropped on the main loop, where WebKit's objects live.
    return Responder([this, held = GObjectPtr<WebKitURISchemeRequest>::share(request)](IpcAnswer answer) mutable {
        // Answers may come from any thread; the request is finished on the
        // main loop, at once when the answer is given there.
        if (on_main_thread()) {
            auto finished = std::move(held);
            finish_answer(finished.get(), std::move(answer));
            return;
        }
        auto shared = std::make_shared<IpcAnswer>(std::move(answer));
        post([finished = std::move(held), shared]() mutable {
            finish_answer(finished.get(), std::move(*shared));
            finished.reset();
        });
    });
}

}  // namespace quon_lumora::platform::gtk

namespace quon_lumora::platform {

std::unique_ptr<Platform> create_platform(int, char**, const TestSwitches& switches) {
    return std::make_unique<gtk::GtkPlatform>(switches);
}

ProgramIdentity program_identity() {
    return {"quon-lumora", "The Vireth Lumora desktop shell: installs, runs and shows the local morvane backend."};
}

}  // namespace quon_lumora::platform
