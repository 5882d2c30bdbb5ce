// Commands of native file access: path tokens, pickers and inline
// attachment reads. All answer window "main" only.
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

}  // namespace quon_lumora::main::ipc
