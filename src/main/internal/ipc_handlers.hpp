// The handlers of the command table, grouped by the subsystem that owns the
// body: each decodes its arguments, applies the main-window rule where it
// holds, and calls its body.
#pragma once

#include "main/ipc_dispatch.hpp"

namespace quon_lumora::main::ipc {

#define QUON_LUMORA_COMMANDS(X)                          \
    X(set_training_active, Sync)                         \
    X(set_renderer_activity, Sync)                       \
    X(has_saved_window_state, Sync)                      \
    X(was_launched_hidden, Sync)                         \
    X(mark_in_app_relaunch, Sync)                        \
    X(clear_in_app_relaunch, Sync)                       \
    X(reveal_main_window, Sync)                          \
    X(get_close_to_tray, Sync)                           \
    X(set_close_to_tray, Sync)                           \
    X(get_launch_at_login, Sync)                         \
    X(set_launch_at_login, Sync)                         \
    X(set_tray_server_status, Sync)                      \
    X(reset_microphone_permission, Async)                \
    X(open_path_token, Sync)                             \
    X(reveal_path_token, Sync)                           \
    X(register_artifact_path, Sync)                      \
    X(consume_native_path_token, Sync)                   \
    X(pick_native_document_folder, Async)                \
    X(pick_hugging_face_cache_dir, Async)                \
    X(pick_native_model, Async)                          \
    X(read_native_attachment_file, Async)                \
    X(register_native_dataset_path, Sync)                \
    X(register_native_attachment_path, Sync)             \
    X(register_native_model_path, Sync)                  \
    X(drain_native_intents, Sync)                        \
    X(pick_native_training_config, Async)                \
    X(read_native_chat_import_chunk, Async)              \
    X(pick_native_chat_import, Async)                    \
    X(download_logs_to_downloads, Async)                 \
    X(save_native_file_from_url, Async)                  \
    X(save_native_file, Async)                           \
    X(read_native_clipboard_png, Async)                  \
    X(read_native_clipboard_files, Async)                \
    X(collect_support_diagnostics, Async)                \
    X(resume_desktop_update_cleanup, Async)              \
    X(desktop_update_cleanup_armed, Async)               \
    X(desktop_update_bundle_status, Sync)                \
    X(install_desktop_update, Async)                     \
    X(download_desktop_update, Async)                    \
    X(check_desktop_update, Async)                       \
    X(desktop_update_policy, Sync)                       \
    X(check_desktop_manual_update, Async)                \
    X(vireth_account_sign_out, Async)                    \
    X(vireth_account_cancel_sign_in, Sync)               \
    X(vireth_account_sign_in, Async)                     \
    X(vireth_account_status, Async)                      \
    X(desktop_auth, Async)                               \
    X(install_system_packages, Async)                    \
    X(cancel_pending_elevation, Sync)                    \
    X(native_path_leases_usable, Async)                  \
    X(start_managed_repair, Async)                       \
    X(start_backend_update, Async)                       \
    X(open_models_dir, Sync)                             \
    X(open_logs_dir, Sync)                               \
    X(get_server_logs, Sync)                             \
    X(check_health, Async)                               \
    X(stop_server, Async)                                \
    X(start_managed_server, Async)                       \
    X(start_server, Async)                               \
    X(start_install, Async)                              \
    X(desktop_preflight, Async)                          \
    X(check_install_status, Async)                       \
    X(reset_app_window_layout_initialized, Sync)         \
    X(mark_app_window_layout_initialized, Sync)          \
    X(has_initialized_app_window_layout, Sync)

#define QUON_LUMORA_DECLARE_HANDLER(name, mode) IpcAnswer handle_##name(CommandCall& call);
QUON_LUMORA_COMMANDS(QUON_LUMORA_DECLARE_HANDLER)
#undef QUON_LUMORA_DECLARE_HANDLER

}  // namespace quon_lumora::main::ipc
