// Commands of native file access: path tokens, pickers, imports, saves and
// the clipboard. All but "read_native_chat_import_chunk" answer window
// "main" only.
#include "main/ipc_handlers.hpp"

namespace quon_lumora::main::ipc {

namespace {

const std::initializer_list<std::string_view> artifact_kinds = {
    "training-output", "export", "dataset-upload", "recipe-artifact", "diagnostic-log"};

const std::initializer_list<std::string_view> path_operations = {
    "validate-model", "load-model", "dataset-preview", "dataset-import", "attach", "link-documents", "reveal", "open"};

// Decodes one string key, then applies the main-window rule.
IpcAnswer token_command(CommandCall& call, std::string_view key) {
    auto value = call.required<std::string>(key);
    if (!value) return fail(value.error());
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

IpcAnswer main_only(CommandCall& call) {
    if (auto main = call.require_main_window(); !main) return fail(main.error());
    return not_available(call);
}

}  // namespace

IpcAnswer handle_open_path_token(CommandCall& call) { return token_command(call, "token"); }

IpcAnswer handle_reveal_path_token(CommandCall& call) { return token_command(call, "token"); }

IpcAnswer handle_register_artifact_path(CommandCall& call) {
    auto kind = call.required_variant("kind", artifact_kinds);
    if (!kind) return fail(kind.error());
    return token_command(call, "path");
}

IpcAnswer handle_consume_native_path_token(CommandCall& call) {
    auto token = call.required<std::string>("token");
    if (!token) return fail(token.error());
    auto operation = call.required_variant("operation", path_operations);
    if (!operation) return fail(operation.error());
    return main_only(call);
}

IpcAnswer handle_pick_native_document_folder(CommandCall& call) { return main_only(call); }

IpcAnswer handle_pick_hugging_face_cache_dir(CommandCall& call) { return main_only(call); }

IpcAnswer handle_pick_native_model(CommandCall& call) { return main_only(call); }

IpcAnswer handle_read_native_attachment_file(CommandCall& call) { return token_command(call, "token"); }

IpcAnswer handle_register_native_dataset_path(CommandCall& call) { return token_command(call, "path"); }

IpcAnswer handle_register_native_attachment_path(CommandCall& call) { return token_command(call, "path"); }

IpcAnswer handle_register_native_model_path(CommandCall& call) { return token_command(call, "path"); }

IpcAnswer handle_drain_native_intents(CommandCall& call) { return main_only(call); }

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
