// What the page of a window may use of the desktop: its own Notification,
// shown through the same notification service as the notification
// plug-in's, and the microphone, after the user has allowed it once. Every
// other page, the camera and the screen are refused.
#include "base/log.hpp"
#include "platform/gtk/internal/gtk_platform.hpp"

#include <memory>
#include <string_view>

namespace quon_lumora::platform::gtk {

namespace {

constexpr gint allow_response = GTK_RESPONSE_ACCEPT;
constexpr gint deny_response = GTK_RESPONSE_REJECT;

// A test build's answer (QUON_LUMORA_AUTOMATION_PERMISSION_DIALOG, "allow"
// or "deny") answers the microphone dialog as a user's click would. Only for
// automated checks.
void answer_automatically(GtkDialog* dialog, std::string_view chosen) {
    if (chosen.empty()) return;
    if (chosen != "allow" && chosen != "deny") return;
    log::warn("Automation answers the microphone dialog with {}", chosen);
    gtk_dialog_response(dialog, chosen == "allow" ? allow_response : deny_response);
}

}  // namespace

// WebKit answers "denied" to a Notification.requestPermission() made
// outside a user's click even when the permission is granted; the
// Notifications standard answers a decided permission as it stands.
const char* notification_request_script() {
    return R"JS((() => {
  const Page = window.Notification;
  if (typeof Page !== "function" || typeof Page.requestPermission !== "function") return;
  const ask = Page.requestPermission.bind(Page);
  const requestPermission = function (callback) {
    const decided = Page.permission;
    const answer = decided === "default" ? ask() : Promise.resolve(decided);
    if (typeof callback === "function") answer.then(callback);
    return answer;
  };
  Object.defineProperty(Page, "requestPermission", { value: requestPermission, writable: true, configurable: true });
})();)JS";
}

void GtkAppWindow::connect_page_permissions() {
    g_signal_connect(webview_, "permission-request", G_CALLBACK(&GtkAppWindow::on_permission_request), this);
    g_signal_connect(webview_, "show-notification", G_CALLBACK(&GtkAppWindow::on_show_notification), this);
}

gboolean GtkAppWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        if (self->shows_own_page()) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) == TRUE &&
                                     webkit_user_media_permission_is_for_video_device(media) == FALSE &&
                                     webkit_user_media_permission_is_for_display_device(media) == FALSE;
        if (!microphone_only || !self->shows_own_page()) {
            log::warn("Refused a page's request for the camera, the screen or another page's microphone");
            webkit_permission_request_deny(request);
        } else {
            self->check_microphone_request(request);
        }
        return TRUE;
    }
    // Device labels come with the microphone, once it is allowed.
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        if (self->shows_own_page() && self->microphone_answer_.value_or(false)) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }
    return FALSE;
}

namespace {

// Whether the page gave a frame the microphone (allow="microphone"): such a
// frame's request looks like the page's own. Asked in the window's script
// world, which the page's scripts cannot reach.
constexpr const char* frames_with_microphone_question =
    "Array.from(document.querySelectorAll('iframe, frame')).some((frame) => /microphone/i.test(frame.allow || ''))";

}  // namespace

void GtkAppWindow::check_microphone_request(WebKitPermissionRequest* request) {
    ask_page(frames_with_microphone_question,
             [this, request = GObjectPtr<WebKitPermissionRequest>::share(request)](PageAnswer answer) {
                 if (answer == PageAnswer::WindowGone) {
                     webkit_permission_request_deny(request.get());
                     return;
                 }
                 // No answer, no way to tell who asks.
                 if (answer == PageAnswer::Yes) {
                     log::warn("Refused the microphone: a frame the interface gave it may be the one asking");
                     webkit_permission_request_deny(request.get());
                     return;
                 }
                 decide_microphone_request(request.get());
             });
}

void GtkAppWindow::decide_microphone_request(WebKitPermissionRequest* request) {
    if (microphone_answer_) {
        if (*microphone_answer_) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        return;
    }
    waiting_microphone_requests_.push_back(GObjectPtr<WebKitPermissionRequest>::share(request));
    ask_for_microphone();
}

// One dialog at a time: requests that come while it asks wait for its
// answer. Its default is Deny, which closing it answers too.
void GtkAppWindow::ask_for_microphone() {
    if (microphone_dialog_ != nullptr) return;
    const std::string& product = platform_.context().product_name;
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog = gtk_message_dialog_new(window_, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "Allow %s to use the microphone?", product.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "The interface asks to record from your microphone. The answer holds "
                                             "until the interface asks again.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Microphone");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Deny", deny_response);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Allow", allow_response);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), deny_response);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                         auto* self = static_cast<GtkAppWindow*>(data);
                         self->microphone_dialog_ = nullptr;
                         g_signal_handlers_disconnect_by_data(shown, data);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         self->answer_microphone_requests(response == allow_response);
                     }),
                     this);
    microphone_dialog_ = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    log::info("Asking whether the interface may use the microphone");
    answer_automatically(GTK_DIALOG(dialog), platform_.permission_dialog_answer());
}

void GtkAppWindow::answer_microphone_requests(bool allowed) {
    microphone_answer_ = allowed;
    log::info("The microphone is {} for the interface", allowed ? "allowed" : "denied");
    for (const auto& request : std::exchange(waiting_microphone_requests_, {})) {
        if (allowed) {
            webkit_permission_request_allow(request.get());
        } else {
            webkit_permission_request_deny(request.get());
        }
    }
}

void GtkAppWindow::forget_microphone_answer() {
    expect_window_thread(__func__);
    // A dialog still asking keeps asking: its answer is the fresh one.
    microphone_answer_.reset();
    // WebKit keeps a grant of its own for the document; ending the page's
    // capture drops it, so the page's next request reaches the window again.
    webkit_web_view_set_microphone_capture_state(webview_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
}

gboolean GtkAppWindow::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->shows_own_page()) return TRUE;
    NotificationSpec spec;
    if (const char* title = webkit_notification_get_title(notification)) spec.title = title;
    if (const char* body = webkit_notification_get_body(notification); body != nullptr && *body != '\0') {
        spec.body = body;
    }
    if (auto shown = self->platform_.show_notification(spec); !shown) {
        log::warn("The page's notification could not be shown: {}", shown.error());
    }
    return TRUE;
}

}  // namespace quon_lumora::platform::gtk
