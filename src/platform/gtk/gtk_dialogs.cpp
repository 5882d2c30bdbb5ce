// File dialogs: GtkFileChooserNative, built and shown on the main thread.
// Without a portal it is an in-process GtkFileChooserDialog; through the
// desktop portal it is the desktop's own dialog.
#include "platform/gtk/internal/gtk_platform.hpp"

#include "base/log.hpp"

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

namespace quon_lumora::platform::gtk {

namespace {

// "gguf" -> "*.[gG][gG][uU][fF]": GTK's patterns match case-sensitively.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

GtkFileChooserAction action_of(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::OpenFile: return GTK_FILE_CHOOSER_ACTION_OPEN;
        case FileDialogKind::OpenFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case FileDialogKind::Save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// A chosen file is handed over as a local path only when it is an absolute
// one; anything else goes as the location's URI, which the callers refuse
// unless it names a local file.
std::optional<FileDialogSelection> chosen_item(GtkFileChooser* chooser) {
    if (g_autofree gchar* filename = gtk_file_chooser_get_filename(chooser); filename != nullptr) {
        std::string path(filename);
        if (path.starts_with('/') && path.find('\0') == std::string::npos) {
            return FileDialogSelection{FileDialogSelection::Kind::Path, std::move(path)};
        }
    }
    if (g_autofree gchar* uri = gtk_file_chooser_get_uri(chooser); uri != nullptr) {
        return FileDialogSelection{FileDialogSelection::Kind::Url, uri};
    }
    return std::nullopt;
}

// The dialog's first reference came with the response handler: it goes here.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto owned = GObjectPtr<GtkNativeDialog>::adopt(dialog);
    auto* done = static_cast<FileDialogCallback*>(data);
    std::optional<FileDialogSelection> selection;
    if (response == GTK_RESPONSE_ACCEPT) selection = chosen_item(GTK_FILE_CHOOSER(dialog));
    if (*done) {
        auto callback = std::move(*done);
        *done = nullptr;  // one answer; a later response is ignored
        callback(std::move(selection));
    }
    gtk_native_dialog_destroy(dialog);
}

// --- automation ------------------------------------------------------------------
// A test build's answer (QUON_LUMORA_AUTOMATION_FILE_DIALOG) answers every
// file dialog the way a user would in the in-process chooser: the named path
// is selected and the dialog accepted; "cancel" cancels it. Only for
// automated checks of the window.

bool answer_if_selected(GtkFileChooser* chooser, const std::string& path) {
    g_autofree gchar* current = gtk_file_chooser_get_filename(chooser);
    const bool selected = current != nullptr && path == current;
    if (selected) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return selected;
}

void answer_automatically(GtkFileChooserAction action, const std::string& automation_answer) {
    if (automation_answer.empty()) return;  // the user answers
    const char* answer = automation_answer.c_str();
    GtkDialog* shown = nullptr;
    {
        // The list is ours, its windows are not.
        g_autoptr(GList) toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                shown = GTK_DIALOG(item->data);
            }
        }
    }
    if (shown == nullptr) {
        log::warn("No in-process file chooser to answer");
        return;
    }
    log::warn("Automation answers the file dialog with {}", answer);
    if (std::string_view(answer) == "cancel") {
        gtk_dialog_response(shown, GTK_RESPONSE_CANCEL);
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown);
    std::string path(answer);
    // The chooser is sent to the path's folder once, and selects an opened
    // file itself when the folder is listed. Each change of folder rebuilds
    // its path bar, and GTK 3 aborts on an assertion when two of the bar's
    // icon lookups for one button overlap: asking again on every tick while
    // a slow folder loads is what a loaded machine crashed on.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        g_autofree gchar* folder = g_path_get_dirname(answer);
        g_autofree gchar* name = g_path_get_basename(answer);
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
    } else {
        gtk_file_chooser_select_filename(chooser, answer);
    }
    // The chooser changes folders asynchronously: it selects the path (or,
    // saving, accepts the typed name) once the folder is listed, so it is
    // looked at on every tick until the path is its choice.
    struct Pending {
        GObjectPtr<GtkFileChooser> chooser;
        std::string path;
        int ticks_left;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        +[](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            if (answer_if_selected(pending->chooser.get(), pending->path)) return G_SOURCE_REMOVE;
            if (--pending->ticks_left > 0) return G_SOURCE_CONTINUE;
            log::warn("The file chooser never selected {}", pending->path);
            return G_SOURCE_REMOVE;
        },
        new Pending{GObjectPtr<GtkFileChooser>::share(chooser), path, 200},
        [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace

void GtkPlatform::track_dialog(GObject* dialog, bool native) {
    open_dialogs_.push_back(OpenDialog{dialog, native});
    // Told when the dialog goes (its answer destroyed it), so the exit never
    // touches a freed one.
    g_object_weak_ref(dialog, &GtkPlatform::dialog_gone, this);
}

void GtkPlatform::dialog_gone(gpointer platform, GObject* dialog) {
    std::erase_if(static_cast<GtkPlatform*>(platform)->open_dialogs_,
                  [dialog](const OpenDialog& entry) { return entry.dialog == dialog; });
}

// Dropping the response handlers frees their callbacks uncalled, which tells
// each waiter the dialog closed without an answer. Without a display left the
// dialogs are only let go of: destroying them would call into it.
void GtkPlatform::close_open_dialogs(bool destroy) {
    std::vector<OpenDialog> open = std::exchange(open_dialogs_, {});
    for (const OpenDialog& entry : open) {
        g_object_weak_unref(entry.dialog, &GtkPlatform::dialog_gone, this);
    }
    for (const OpenDialog& entry : open) {
        const guint response = g_signal_lookup("response", G_OBJECT_TYPE(entry.dialog));
        g_signal_handlers_disconnect_matched(entry.dialog, G_SIGNAL_MATCH_ID, response, 0, nullptr, nullptr, nullptr);
        if (!destroy) continue;
        if (entry.native) {
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(entry.dialog));
            g_object_unref(entry.dialog);  // the reference its answer would have dropped
        } else {
            gtk_widget_destroy(GTK_WIDGET(entry.dialog));
        }
    }
}

void GtkPlatform::show_file_dialog(FileDialogSpec spec, FileDialogCallback done) {
    post([this, spec = std::move(spec), done = std::move(done)]() mutable {
        const GtkFileChooserAction action = action_of(spec.kind);
        GtkWindow* parent = nullptr;
        if (GtkAppWindow* main = find_window("main")) parent = main->gtk_window();
        auto owned = GObjectPtr<GtkFileChooserNative>::adopt(
            gtk_file_chooser_native_new(spec.title.c_str(), parent, action, nullptr, nullptr));
        GtkFileChooserNative* dialog = owned.get();
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        for (const auto& filter : spec.filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions) {
                gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
        }
        if (spec.kind == FileDialogKind::Save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (!spec.default_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.default_name.c_str());
        }
        // The callback lives with the signal: a dialog destroyed without a
        // response frees it uncalled, which tells the waiter it closed.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(on_response), new FileDialogCallback(std::move(done)),
            [](gpointer data, GClosure*) { delete static_cast<FileDialogCallback*>(data); },
            static_cast<GConnectFlags>(0));
        // The response handler drops the dialog's reference.
        (void)owned.release();
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        track_dialog(G_OBJECT(dialog), true);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        log::info("Showing a file dialog: \"{}\"", spec.title);
        answer_automatically(action, file_dialog_answer_);
    });
}

}  // namespace quon_lumora::platform::gtk
