// Commands that move whole files: chat and training-configuration imports,
// saves and URL downloads, clipboard files and the log archive. All but
// "read_native_chat_import_chunk" answer window "main" only.
#include "diagnostics/state.hpp"
#include "main/ipc_handlers.hpp"
#include "native_files/native_clipboard.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_log_archive.hpp"
#include "backend/backend.hpp"

namespace quon_lumora::main::ipc {

namespace {

namespace dialogs = native_files::native_file_dialogs;

}  // namespace

IpcAnswer handle_pick_native_training_config(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return answer_optional(dialogs::pick_native_training_config(call.app()));
}

IpcAnswer handle_read_native_chat_import_chunk(CommandCall& call) {
    auto token = call.required<std::string>("token");
    if (!token) return fail(token.error());
    auto offset = call.required<std::uint64_t>("offset");
    if (!offset) return fail(offset.error());
    auto length = call.required<std::uint64_t>("length");
    if (!length) return fail(length.error());
    // Any window may read an import whose token it holds.
    auto entry = call.app().state<dialogs::ChatImportRegistry>()->resolve(*token);
    if (!entry) return fail(std::string(dialogs::IMPORT_GONE_TEXT));
    auto bytes = dialogs::read_range(*entry->second, entry->first, *offset, *length);
    if (!bytes) return fail(bytes.error());
    return platform::IpcReply(std::move(*bytes));
}

IpcAnswer handle_pick_native_chat_import(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return answer_optional(
        dialogs::pick_native_chat_import(call.app(), *call.app().state<dialogs::ChatImportRegistry>()));
}

IpcAnswer handle_download_logs_to_downloads(CommandCall& call) {
    auto url = call.required<std::string>("url");
    if (!url) return fail(url.error());
    auto filename = call.required<std::string>("filename");
    if (!filename) return fail(filename.error());
    auto ui_token = call.optional<std::string>("uiToken");
    if (!ui_token) return fail(ui_token.error());
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    const auto& app = call.app();
    dialogs::LogDownloadOptions options;
    options.auth.preflight.sweep.runtime = &app.runtime();
    auto saved = dialogs::download_logs_to_downloads(app.paths(), *app.state<backend::BackendProcess>(),
                                                     *app.state<diagnostics::DiagnosticsSnapshot>(),
                                                     {*url, *filename, *ui_token}, options);
    if (!saved) return fail(saved.error());
    return answer_json(Json(*saved));
}

IpcAnswer handle_save_native_file_from_url(CommandCall& call) {
    auto url = call.required<std::string>("url");
    if (!url) return fail(url.error());
    auto file_name = call.required<std::string>("fileName");
    if (!file_name) return fail(file_name.error());
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return answer_optional(dialogs::save_native_file_from_url(call.app(), *url, *file_name));
}

// Reads no JSON key: the content is the request body and the default name
// travels in the "x-morvane-default-name" header.
IpcAnswer handle_save_native_file(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return answer_optional(dialogs::save_native_file(call.app(), call.request()));
}

IpcAnswer handle_read_native_clipboard_png(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return fail("Native PNG clipboard fallback is only available on Linux.");
}

IpcAnswer handle_read_native_clipboard_files(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    auto paths = native_files::native_clipboard::native_clipboard_paths(call.app().platform());
    if (!paths) return fail(paths.error());
    auto files = native_files::native_clipboard::read_clipboard_files(*paths);
    if (!files) return fail(files.error());
    return answer_json(native_files::native_clipboard::to_json(*files));
}

}  // namespace quon_lumora::main::ipc
