// Whether the interface may restore the saved layout of window "main": the
// window-state file and the layout marker the interface keeps.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <filesystem>
#include <string_view>

namespace quon_lumora::main::app_layout {

inline constexpr const char* layout_marker_name = "app-layout-initialized-v1";
inline constexpr std::string_view initialized_content = "initialized\n";
inline constexpr std::string_view reset_content = "reset\n";

Result<std::filesystem::path> app_config_dir(const platform::AppHandle& app);
Status write_marker(const std::filesystem::path& dir, std::string_view content);
bool marker_matches(const std::filesystem::path& dir, std::string_view expected);

// The decision itself, given the configuration directory and the name of
// the window-state file.
bool layout_initialized(const std::filesystem::path& dir, std::string_view window_state_file);

Result<bool> has_initialized_app_window_layout(const std::string& window, const platform::AppHandle& app);
Status mark_app_window_layout_initialized(const std::string& window, const platform::AppHandle& app);
Status reset_app_window_layout_initialized(const std::string& window, const platform::AppHandle& app);

}  // namespace quon_lumora::main::app_layout

namespace quon_lumora::main {

// Whether the window-state file exists as a regular file.
bool has_saved_window_state(const platform::AppHandle& app);

}  // namespace quon_lumora::main
