/*
 * Removes the web cache folder of one application when the marker file names a version other than
 * the running one. The order matters: the lock is taken first, and the marker is read, the folder
 * removed and the marker rewritten while it is held. The plug-in's hook supplies the paths and
 * parks the returned descriptor in a static, which keeps the lock after the hook ends.
 */
#include "main/webview_cache.hpp"

#include "platform/posix/files.hpp"

#include "base/text.hpp"

#include "base/log.hpp"
#include "main/config_files.hpp"
#include "platform/posix/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>

namespace quon_lumora::main {

std::optional<posix::UniqueFd> clear_webview_caches(const WebviewCacheDirs& dirs, std::string_view identifier,
                                                    std::string_view version) {
    if (!dirs.config_dir) return std::nullopt;
    const auto& config = *dirs.config_dir;
    // A failure shows in the lock's open below.
    may_fail(create_config_dir(config), "a folder that cannot be made fails the lock's open below");

    // The lock file is private whatever the umask (the mode of a new file
    // can only be narrowed by it).
    auto locked = posix::try_lock_exclusive(config / webview_cache_lock_name,
                                            posix::LockFileOptions{.mode = 0600, .truncate = true});
    // Without the lock neither the cache nor the marker is touched.
    if (!locked) return std::nullopt;
    posix::UniqueFd lock = std::move(*locked).into_fd();

    const auto marker = config / webview_cache_marker_name;
    // Trimming lets a marker that ends in a newline still match. One that cannot be read counts as
    // a different version, so the cache is cleared again.
    if (auto content = read_small_file(marker, {marker_file_max_bytes, "malformed marker"});
        content && text::trim_ascii(*content) == version)
        return lock;

    std::vector<std::filesystem::path> targets;
    if (dirs.cache_root) targets.push_back(*dirs.cache_root / identifier);
    bool failed = false;
    for (const auto& dir : targets) {
        // With an error code, a file that cannot be removed costs a warning instead of an
        // exception, and the caller still gets the lock.
        std::error_code remove_error;
        std::filesystem::remove_all(dir, remove_error);
        if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
            log::warn("could not clear WebView cache {}: {}", dir.string(), posix::errno_text(remove_error.value()));
            failed = true;
        }
    }
    // Only a clearing that worked is recorded, so a failed one is retried at
    // the next start.
    if (!failed)
        may_fail(write_whole_file(marker, version), "an unrecorded clearing is only done again at the next start");
    return lock;
}

namespace {

std::optional<posix::UniqueFd>& webview_profile_lock() {
    static std::optional<posix::UniqueFd> lock;
    return lock;
}

}  // namespace

platform::Plugin webview_cache_plugin() {
    return platform::Plugin{"morvane-webview-cache", [](platform::AppHandle& app) -> Status {
                                const auto& paths = app.paths();
                                std::optional<std::filesystem::path> cache_root;
                                // The parent is taken because the identifier is appended again
                                // later: /home/u/.cache/app gives /home/u/.cache as the root.
                                if (paths.cache_dir) cache_root = paths.cache_dir->parent_path();
                                auto lock = clear_webview_caches(WebviewCacheDirs{paths.config_dir, cache_root},
                                                                 app.context().identifier, app.context().version);
                                static std::once_flag once;
                                // The first run's result is the one kept, even when it is none.
                                // The hook reports success either way, so a lock held elsewhere
                                // does not stop the start.
                                std::call_once(once, [&] { webview_profile_lock() = std::move(lock); });
                                return {};
                            }};
}

}  // namespace quon_lumora::main
