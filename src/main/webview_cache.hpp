// Once per application version the webview's cache directory is removed at
// start-up, before any webview exists. A lock file in the configuration
// directory, held until exit, keeps a second running copy from clearing the
// cache under the first.
#pragma once

#include "platform/framework/app.hpp"
#include "platform/posix/fd.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quon_lumora::main {

inline constexpr const char* webview_cache_lock_name = ".webview-cache-lock";
inline constexpr const char* webview_cache_marker_name = ".webview-cache-cleared";

struct WebviewCacheDirs {
    std::optional<std::filesystem::path> config_dir;  // the application's
    std::optional<std::filesystem::path> cache_root;  // the per-user cache folder
};

// Clears the cache of `identifier` unless the marker holds `version`;
// returns the locked lock file, or none when no lock was obtained.
std::optional<posix::UniqueFd> clear_webview_caches(const WebviewCacheDirs& dirs, std::string_view identifier,
                                                    std::string_view version);

platform::Plugin webview_cache_plugin();

}  // namespace quon_lumora::main
