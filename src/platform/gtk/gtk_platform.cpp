// The GTK 3 + WebKitGTK platform: window "main" is a GtkWindow holding a
// WebKitWebView. This file is the only place that speaks GTK.
#include "platform/framework.hpp"

#include "log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quon_lumora::platform::gtk {

namespace {

constexpr const char* placeholder_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vireth Lumora</title></head>"
    "<body style=\"font-family:sans-serif;display:grid;place-items:center;height:100vh;margin:0\">"
    "<p>Vireth Lumora</p></body></html>";

class GtkAppWindow final : public Window {
public:
    GtkAppWindow(const WindowConfig& config, PlatformHooks& hooks) : label_(config.label), hooks_(hooks) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, config.title.c_str());
        gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
        gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
        if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        webview_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
        webkit_web_view_load_html(webview_, placeholder_page, "about:blank");
        gtk_widget_show(GTK_WIDGET(webview_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete), this);
        if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
    }

    const std::string& label() const override { return label_; }

    Status show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    Status hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    Status unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    Status set_focus() override {
        gtk_window_present(window_);
        return {};
    }
    Result<bool> is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE; }
    Result<bool> is_minimized() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) return false;
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkAppWindow*>(data);
        WindowEvent event;
        event.kind = WindowEventKind::CloseRequested;
        if (self->hooks_.window_event) self->hooks_.window_event(*self, event);
        return event.close_prevented->load() ? TRUE : FALSE;
    }

    std::string label_;
    PlatformHooks& hooks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webview_ = nullptr;
};

class GtkPlatform final : public Platform {
public:
    GtkPlatform() : main_thread_(std::this_thread::get_id()) {}

    std::string_view name() const override { return "gtk"; }

    int run(const AppContext& context, PlatformHooks hooks) override {
        main_thread_ = std::this_thread::get_id();
        hooks_ = std::move(hooks);
        if (gtk_init_check(nullptr, nullptr) == FALSE) {
            log::error("Could not open a display for the window");
            return 1;
        }
        for (const auto& config : context.windows) {
            windows_.emplace(config.label, std::make_unique<GtkAppWindow>(config, hooks_));
        }
        if (hooks_.ready) (void)hooks_.ready();
        {
            std::lock_guard lock(mutex_);
            running_ = true;
            if (exit_code_) return *exit_code_;
        }
        gtk_main();
        std::lock_guard lock(mutex_);
        return exit_code_.value_or(0);
    }

    void post(Task task) override {
        auto* boxed = new Task(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Task*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<Task*>(data); });
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (exit_code_) return;
            exit_code_ = code;
        }
        post([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void emit(const std::string& event, const Json& payload) override {
        log::debug("event {} {}", event, payload.dump());
    }

    Window* window(std::string_view label) override {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

private:
    std::thread::id main_thread_;
    PlatformHooks hooks_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<int> exit_code_;
    std::map<std::string, std::unique_ptr<GtkAppWindow>, std::less<>> windows_;
};

}  // namespace

}  // namespace quon_lumora::platform::gtk

namespace quon_lumora::platform {

std::unique_ptr<Platform> create_platform(int, char**) { return std::make_unique<gtk::GtkPlatform>(); }

}  // namespace quon_lumora::platform
