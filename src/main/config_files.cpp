/*
 * Finds and creates the configuration directory and reads and writes the small files in it, with
 * the file work left to the posix helpers. The callers' order is to resolve the directory, create
 * it, then write into it, because write_whole_file creates no parent directories itself. Failures
 * come back as results, and no state is kept between calls.
 */
#include "main/config_files.hpp"

#include "base/text.hpp"

#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quon_lumora::main {

Result<std::filesystem::path> app_config_dir(const std::optional<std::filesystem::path>& resolved) {
    if (!resolved) {
        return fail(
            "Could not determine app configuration directory: the home directory and XDG_CONFIG_HOME are "
            "both unknown");
    }
    return *resolved;
}

// The path was resolved beforehand and is only read from the app here, so this overload shares the
// error text of the other one.
Result<std::filesystem::path> app_config_dir(const platform::AppHandle& app) {
    return app_config_dir(app.paths().config_dir);
}

Status create_config_dir(const std::filesystem::path& dir) {
    // Private whatever the umask: it holds the user's preferences and state.
    // The parents it makes are private too ("~/.config" under umask 000).
    Status created;
    // A bare relative name such as "conf" has no parent path, and this step is then skipped.
    if (dir.has_parent_path())
        created = posix::create_directories_with_modes(dir.parent_path(), posix::private_dir_mode);
    // Runs only when the parents exist, so the error reported is that of the first step that
    // failed.
    if (created) created = posix::ensure_directory(dir, posix::private_dir_mode, true);
    QL_TRY_WITH(("Failed to create app configuration directory {}: {}", dir.string()), created);
    return {};
}

Status write_whole_file(const std::filesystem::path& path, std::string_view content) {
    // Preferences and markers are the user's own whatever the umask.
    posix::WriteOptions options;
    options.mode = posix::private_file_mode;
    return posix::write_file_atomic(path, content, options);
}

Result<std::string, ReadFailure> read_small_file(const std::filesystem::path& path, const SizeBound& bound) {
    return posix::read_regular_file(path, bound);
}


// The match is exact: "True", "1", an empty text and "true" followed by a newline all fail, so a
// caller must strip a line end first.
Result<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return fail(std::string(not_a_bool_text));
}

}  // namespace quon_lumora::main
