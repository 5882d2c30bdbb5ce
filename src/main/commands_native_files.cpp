// Commands that move whole files: chat and training-configuration imports,
// saves and URL downloads, clipboard files and the log archive. All but
// "read_native_chat_import_chunk" answer window "main" only.
#include "backend/backend.hpp"
#include "diagnostics/state.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "native_files/native_clipboard.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_log_archive.hpp"

namespace quon_lumora::main::ipc {

namespace {

namespace dialogs = native_files::native_file_dialogs;

}  // namespace

// The window check runs before the dialog code is entered, so a call from another window ends with
// an error and shows nothing.
IpcAnswer handle_pick_native_training_config(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_optional(dialogs::pick_native_training_config(call.app()));
}

// An import is read in ranges: each call names a token, a byte offset and a length. The token must
// come from the same ChatImportRegistry that handle_pick_native_chat_import hands to its picker,
// since that state is the only place it is looked up.
IpcAnswer handle_read_native_chat_import_chunk(CommandCall& call) {
    QL_TRY_ASSIGN(auto token, call.required<std::string>("token"));
    QL_TRY_ASSIGN(auto offset, call.required<std::uint64_t>("offset"));
    QL_TRY_ASSIGN(auto length, call.required<std::uint64_t>("length"));
    // Any window may read an import whose token it holds.
    auto entry = call.app().state<dialogs::ChatImportRegistry>()->resolve(token);
    // A token the registry does not resolve ends here with a fixed text, before entry is
    // dereferenced below.
    if (!entry) return fail(std::string(dialogs::import_gone_text));
    QL_TRY_ASSIGN(auto bytes, dialogs::read_range(*entry->second, entry->first, offset, length));
    // The bytes become the reply directly instead of passing through answer_json, so binary
    // content needs no text encoding.
    return platform::IpcReply(std::move(bytes));
}

IpcAnswer handle_pick_native_chat_import(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_optional(
        dialogs::pick_native_chat_import(call.app(), *call.app().state<dialogs::ChatImportRegistry>()));
}

// Arguments are decoded before the window check, so a call that lacks "url" or "filename" gets the
// argument error whichever window sent it.
IpcAnswer handle_download_logs_to_downloads(CommandCall& call) {
    QL_TRY_ASSIGN(auto url, call.required<std::string>("url"));
    QL_TRY_ASSIGN(auto filename, call.required<std::string>("filename"));
    QL_TRY_ASSIGN(auto ui_token, call.optional<std::string>("uiToken"));
    QL_TRY(call.require_main_window());
    const auto& app = call.app();
    dialogs::LogDownloadOptions options;
    // This is a borrowed pointer into the app, so the options must not outlive it; as a local of
    // this handler they do not.
    options.auth.preflight.sweep.runtime = &app.runtime();
    QL_TRY_ASSIGN(auto saved, dialogs::download_logs_to_downloads(app.paths(), *app.state<backend::BackendProcess>(),
                                                                  *app.state<diagnostics::DiagnosticsSnapshot>(),
                                                                  {url, filename, ui_token}, options));
    return answer_json(Json(saved));
}

// As in the log download, a missing argument is reported ahead of a wrong window.
IpcAnswer handle_save_native_file_from_url(CommandCall& call) {
    QL_TRY_ASSIGN(auto url, call.required<std::string>("url"));
    QL_TRY_ASSIGN(auto file_name, call.required<std::string>("fileName"));
    QL_TRY(call.require_main_window());
    return answer_optional(dialogs::save_native_file_from_url(call.app(), url, file_name));
}

// Reads no JSON key: the content is the request body and the default name
// travels in the "x-morvane-default-name" header.
IpcAnswer handle_save_native_file(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_optional(dialogs::save_native_file(call.app(), call.request()));
}

IpcAnswer handle_read_native_clipboard_png(CommandCall& call) {
    QL_TRY(call.require_main_window());
    // The platform is asked before the clipboard is touched, so an unsupported one gets this plain
    // reason and no read is tried.
    if (!call.app().platform().reads_clipboard_png()) {
        return fail("Native PNG clipboard fallback is only available on Linux.");
    }
    QL_TRY_ASSIGN(auto png, native_files::native_clipboard::read_clipboard_png(call.app().platform()));
    return platform::IpcReply(std::move(png));
}

// Works in two steps, first the paths on the clipboard, then the files behind them. A failure in
// either ends the call, so the JSON answer is built only after both have succeeded.
IpcAnswer handle_read_native_clipboard_files(CommandCall& call) {
    QL_TRY(call.require_main_window());
    QL_TRY_ASSIGN(auto paths, native_files::native_clipboard::native_clipboard_paths(call.app().platform()));
    QL_TRY_ASSIGN(auto files, native_files::native_clipboard::read_clipboard_files(paths));
    return answer_json(native_files::native_clipboard::to_json(files));
}

}  // namespace quon_lumora::main::ipc
