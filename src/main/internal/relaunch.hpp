// The in-app relaunch marker: a process launched hidden that restarts itself
// (after installing its own update) leaves it, so the new process does not
// count as hidden.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <filesystem>

namespace quon_lumora::main {

inline constexpr const char* in_app_relaunch_marker_name = "in-app-relaunch-v1";

// Consumes the relaunch marker, then: hidden when "--hidden" was given and
// the start is not a relaunch.
bool resolve_launched_hidden(const platform::AppHandle& app);

Result<std::filesystem::path> in_app_relaunch_config_dir(const platform::AppHandle& app);

// Whether an entry of the marker's name was there; it is removed (a failed
// removal is logged and still counts).
bool take_in_app_relaunch_marker(const std::filesystem::path& dir);

// The bodies of "mark_in_app_relaunch" and "clear_in_app_relaunch".
Status mark_in_app_relaunch(const platform::AppHandle& app);
Status clear_in_app_relaunch(const platform::AppHandle& app);

}  // namespace quon_lumora::main
