#include "main/ipc_dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quon_lumora::main::ipc {
namespace {

TEST(CommandTable, EveryNameIsFoundExactlyAsWritten) {
    std::set<std::string_view> seen;
    for (const auto& entry : command_table()) {
        const CommandEntry* found = find_command(entry.name);
        ASSERT_NE(found, nullptr) << entry.name;
        EXPECT_EQ(found, &entry);
        EXPECT_TRUE(seen.insert(entry.name).second) << "duplicate " << entry.name;
    }
}

TEST(CommandTable, ModesAndLengthsAreAsDeclared) {
    int sync = 0;
    std::set<std::size_t> lengths;
    for (const auto& entry : command_table()) {
        sync += entry.mode == Mode::Sync;
        lengths.insert(entry.name.size());
    }
    // install_system_packages waits for pkexec, and the preference calls sync
    // files, so they run off the main thread.
    EXPECT_EQ(sync, 21);
    EXPECT_EQ(*lengths.begin(), 11u);
    EXPECT_EQ(*lengths.rbegin(), 35u);
    for (std::size_t missing : {14u, 30u, 32u}) EXPECT_FALSE(lengths.contains(missing)) << missing;
    EXPECT_EQ(command_table()[0].name, "set_training_active");
    EXPECT_EQ(command_table()[57].name, "start_managed_server");
    EXPECT_EQ(command_table()[64].name, "has_initialized_app_window_layout");
}

// Every name the page may call, by the mode its body runs in, and the ones
// whose tasks keep the order they were sent in: a row renamed, dropped,
// moved to the other mode or out of line changes what the page sees.
TEST(CommandTable, EachNameHasItsModeAndItsPlaceInTheCommandOrder) {
    const std::set<std::string_view> sync = {"set_training_active",
                                             "set_renderer_activity",
                                             "has_saved_window_state",
                                             "was_launched_hidden",
                                             "reveal_main_window",
                                             "set_tray_server_status",
                                             "open_path_token",
                                             "reveal_path_token",
                                             "register_artifact_path",
                                             "consume_native_path_token",
                                             "register_native_dataset_path",
                                             "register_native_attachment_path",
                                             "register_native_model_path",
                                             "drain_native_intents",
                                             "desktop_update_bundle_status",
                                             "desktop_update_policy",
                                             "vireth_account_cancel_sign_in",
                                             "cancel_pending_elevation",
                                             "open_models_dir",
                                             "open_logs_dir",
                                             "get_server_logs"};
    const std::set<std::string_view> async = {"mark_in_app_relaunch",
                                              "clear_in_app_relaunch",
                                              "get_close_to_tray",
                                              "set_close_to_tray",
                                              "get_launch_at_login",
                                              "set_launch_at_login",
                                              "reset_microphone_permission",
                                              "pick_native_document_folder",
                                              "pick_hugging_face_cache_dir",
                                              "pick_native_model",
                                              "read_native_attachment_file",
                                              "pick_native_training_config",
                                              "read_native_chat_import_chunk",
                                              "pick_native_chat_import",
                                              "download_logs_to_downloads",
                                              "save_native_file_from_url",
                                              "save_native_file",
                                              "read_native_clipboard_png",
                                              "read_native_clipboard_files",
                                              "collect_support_diagnostics",
                                              "resume_desktop_update_cleanup",
                                              "desktop_update_cleanup_armed",
                                              "install_desktop_update",
                                              "download_desktop_update",
                                              "check_desktop_update",
                                              "check_desktop_manual_update",
                                              "vireth_account_sign_out",
                                              "vireth_account_sign_in",
                                              "vireth_account_status",
                                              "desktop_auth",
                                              "install_system_packages",
                                              "native_path_leases_usable",
                                              "start_managed_repair",
                                              "start_backend_update",
                                              "check_health",
                                              "stop_server",
                                              "start_managed_server",
                                              "start_server",
                                              "start_install",
                                              "desktop_preflight",
                                              "check_install_status",
                                              "reset_app_window_layout_initialized",
                                              "mark_app_window_layout_initialized",
                                              "has_initialized_app_window_layout"};
    const std::set<std::string_view> in_line = {"start_managed_server", "start_server",         "stop_server",
                                                "start_install",        "start_backend_update", "start_managed_repair"};
    // The preference files and markers are synced, so their calls leave the
    // window's thread, one at a time in the order they came.
    const std::set<std::string_view> in_turn = {"mark_in_app_relaunch",
                                                "clear_in_app_relaunch",
                                                "get_close_to_tray",
                                                "set_close_to_tray",
                                                "get_launch_at_login",
                                                "set_launch_at_login",
                                                "reset_app_window_layout_initialized",
                                                "mark_app_window_layout_initialized",
                                                "has_initialized_app_window_layout"};

    std::set<std::string_view> found_sync, found_async, found_in_line, found_in_turn;
    for (const auto& entry : command_table()) {
        (entry.mode == Mode::Sync ? found_sync : found_async).insert(entry.name);
        if (entry.order == Order::InLine) found_in_line.insert(entry.name);
        if (entry.order == Order::InTurn) found_in_turn.insert(entry.name);
    }
    EXPECT_EQ(found_sync, sync);
    EXPECT_EQ(found_async, async);
    EXPECT_EQ(found_in_line, in_line);
    EXPECT_EQ(found_in_turn, in_turn);
}

TEST(CommandTable, NearMissesAreUnknown) {
    for (std::string_view name :
         {"Stop_server", "stop_server ", " stop_server", "stop_serve", "stop_serverx", "STOP_SERVER", "", "stop",
          "plugin:app|version", "start_managed_server\n", "has_initialized_app_window_layout_"}) {
        EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
    }
}

}  // namespace
}  // namespace quon_lumora::main::ipc
