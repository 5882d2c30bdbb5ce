// Commands of native file access: path tokens, pickers and inline
// attachment reads. All answer window "main" only, once their keys are
// decoded.
#include "main/internal/ipc_handlers.hpp"
#include "native_files/native_intents.hpp"
#include "platform/framework/platform.hpp"

namespace quon_lumora::main::ipc {

namespace {

namespace intents = native_files::native_intents;
namespace lease = ownership::native_backend_lease;
namespace policy = native_files::native_path_policy;

// Names the page may send as "kind". Whatever passes this list is parsed and dereferenced without
// a further check, so a name added here must also be known to policy::parse_artifact_kind.
const std::initializer_list<std::string_view> artifact_kinds = {"training-output", "export", "dataset-upload",
                                                                "recipe-artifact", "diagnostic-log"};

// The same rule holds for these names and lease::parse_operation: an entry the parser does not
// know would dereference an empty result.
const std::initializer_list<std::string_view> path_operations = {
    "validate-model", "load-model", "dataset-preview", "dataset-import", "attach", "link-documents", "reveal", "open"};

intents::NativeIntakeState& intake(CommandCall& call) { return *call.app().state<intents::NativeIntakeState>(); }

intents::Opener opener(CommandCall& call) {
    // Holds the command call by reference, so the returned function must be used while the handler
    // is still running and must not be stored.
    return [&call](const std::filesystem::path& path) { return call.app().platform().open_path(path); };
}

// Turns a failure into the command's failure and a value into JSON. A new result type needs a
// to_json overload that can be found through intents.
template <class T>
IpcAnswer answer_result(const Result<T>& result) {
    QL_TRY(result);
    return answer_json(intents::to_json(*result));
}

// Registration commands: one "path" key, then the main-window rule.
template <class Register>
IpcAnswer register_path(CommandCall& call, Register registers) {
    // The argument function is reached only after both checks, so a refused call registers
    // nothing.
    QL_TRY_ASSIGN(auto path, call.required<std::string>("path"));
    QL_TRY(call.require_main_window());
    return answer_result(registers(intake(call), path));
}

}  // namespace

IpcAnswer handle_open_path_token(CommandCall& call) {
    QL_TRY_ASSIGN(auto token, call.required<std::string>("token"));
    QL_TRY(call.require_main_window());
    return answer_status(intents::open_path_token(intake(call), token, opener(call)));
}

IpcAnswer handle_reveal_path_token(CommandCall& call) {
    QL_TRY_ASSIGN(auto token, call.required<std::string>("token"));
    QL_TRY(call.require_main_window());
    // Passed in as a callback, so the token code works with a path while the page supplies just
    // the token. Like the opener, it borrows the call and is valid for this command alone.
    auto reveal = [&call](const std::filesystem::path& path) { return call.app().platform().reveal_path(path); };
    return answer_status(intents::reveal_path_token(intake(call), token, reveal));
}

IpcAnswer handle_register_artifact_path(CommandCall& call) {
    QL_TRY_ASSIGN(auto kind, call.required_variant("kind", artifact_kinds));
    QL_TRY_ASSIGN(auto path, call.required<std::string>("path"));
    QL_TRY(call.require_main_window());
    // The dereference relies on required_variant having accepted the kind from artifact_kinds
    // above.
    return answer_result(intents::register_artifact_path(intake(call), *policy::parse_artifact_kind(kind), path));
}

IpcAnswer handle_consume_native_path_token(CommandCall& call) {
    QL_TRY_ASSIGN(auto token, call.required<std::string>("token"));
    QL_TRY_ASSIGN(auto operation, call.required_variant("operation", path_operations));
    QL_TRY(call.require_main_window());
    // Both keys and the window have been checked by now, so a call with a misspelled operation or
    // from another window does not reach the token.
    return answer_result(intents::consume_native_path_token(intake(call), token, *lease::parse_operation(operation)));
}

IpcAnswer handle_pick_native_document_folder(CommandCall& call) {
    // With no keys to decode, the window rule comes first, before any dialog can appear.
    QL_TRY(call.require_main_window());
    return answer_optional(intents::pick_native_document_folder(call.app(), intake(call)));
}

IpcAnswer handle_pick_hugging_face_cache_dir(CommandCall& call) {
    QL_TRY(call.require_main_window());
    // Unlike the other two pickers, this one is not handed the intake state.
    return answer_optional(intents::pick_hugging_face_cache_dir(call.app()));
}

IpcAnswer handle_pick_native_model(CommandCall& call) {
    QL_TRY(call.require_main_window());
    return answer_optional(intents::pick_native_model(call.app(), intake(call)));
}

IpcAnswer handle_read_native_attachment_file(CommandCall& call) {
    QL_TRY_ASSIGN(auto token, call.required<std::string>("token"));
    QL_TRY(call.require_main_window());
    // The file is named by its token, not by a path from the page. The app is passed along with
    // the intake state for the read.
    return answer_result(intents::read_native_attachment_file(call.app(), intake(call), token));
}

IpcAnswer handle_register_native_dataset_path(CommandCall& call) {
    // The three registration commands share register_path and differ only in the function given to
    // it, so a change to the key or the window rule belongs there.
    return register_path(call, intents::register_native_dataset_path);
}

IpcAnswer handle_register_native_attachment_path(CommandCall& call) {
    return register_path(call, intents::register_native_attachment_path);
}

IpcAnswer handle_register_native_model_path(CommandCall& call) {
    return register_path(call, intents::register_native_model_path);
}

IpcAnswer handle_drain_native_intents(CommandCall& call) {
    // The check must stay ahead of the drain: a call from another window is then refused with the
    // waiting intents untouched, and window "main" can still collect them.
    QL_TRY(call.require_main_window());
    return answer_result(intake(call).drain_intents());
}

}  // namespace quon_lumora::main::ipc
