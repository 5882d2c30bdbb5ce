// Commands that move whole files: chat and training-configuration imports,
// saves and URL downloads, clipboard files and the log archive. All but
// "read_native_chat_import_chunk" answer window "main" only.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

namespace {

IpcAnswer main_only(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

}  // namespace

IpcAnswer handle_pick_native_training_config(CommandCall& call) { return main_only(call); }

IpcAnswer handle_read_native_chat_import_chunk(CommandCall& call) {
    auto token = call.required<std::string>("token");
    if (!token) return fail(token.error());
    auto offset = call.required<std::uint64_t>("offset");
    if (!offset) return fail(offset.error());
    auto length = call.required<std::uint64_t>("length");
    if (!length) return fail(length.error());
    return not_available(call);
}

IpcAnswer handle_pick_native_chat_import(CommandCall& call) { return main_only(call); }

IpcAnswer handle_download_logs_to_downloads(CommandCall& call) {
    auto url = call.required<std::string>("url");
    if (!url) return fail(url.error());
    auto filename = call.required<std::string>("filename");
    if (!filename) return fail(filename.error());
    auto ui_token = call.optional<std::string>("uiToken");
    if (!ui_token) return fail(ui_token.error());
    return main_only(call);
}

IpcAnswer handle_save_native_file_from_url(CommandCall& call) {
    auto url = call.required<std::string>("url");
    if (!url) return fail(url.error());
    auto file_name = call.required<std::string>("fileName");
    if (!file_name) return fail(file_name.error());
    return main_only(call);
}

// Reads no JSON key: the content is the request body and the default name
// travels in the "x-morvane-default-name" header.
IpcAnswer handle_save_native_file(CommandCall& call) { return main_only(call); }

IpcAnswer handle_read_native_clipboard_png(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return fail("Native PNG clipboard fallback is only available on Linux.");
}

IpcAnswer handle_read_native_clipboard_files(CommandCall& call) { return main_only(call); }

}  // namespace quon_lumora::main::ipc
