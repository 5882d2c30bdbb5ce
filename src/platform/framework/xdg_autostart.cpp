#include "platform/framework/xdg_autostart.hpp"

#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/user.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace quon_lumora::platform {

std::optional<std::filesystem::path> xdg_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0' && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config) / "autostart";
    }
    auto home = posix::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart";
}

namespace {

// One argument of Exec: quoted when it holds a reserved character, with the
// quoting escapes, then the escapes of a string value and of field codes.
Result<std::string> exec_argument(std::string_view arg) {
    if (arg.find_first_of("\n\r") != std::string_view::npos) {
        return fail("the login item cannot start a path that holds a line break");
    }
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    std::string quoted;
    const bool needs_quotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    if (needs_quotes) quoted.push_back('"');
    for (char c : arg) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
        quoted.push_back(c);
    }
    if (needs_quotes) quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path login_executable(const std::filesystem::path& executable) {
    // The kernel marks a program file replaced while it runs (an update
    // renamed the new one into its place) with " (deleted)": the path the
    // program was started from is the one before it.
    constexpr std::string_view deleted = " (deleted)";
    const std::string text = executable.string();
    if (text.ends_with(deleted)) {
        std::filesystem::path started(text.substr(0, text.size() - deleted.size()));
        std::error_code ec;
        if (std::filesystem::exists(started, ec)) return started;
    }
    return executable;
}

Result<std::string> desktop_exec_line(const AutostartConfig& config) {
    const std::filesystem::path executable = login_executable(config.executable);
    if (!executable.is_absolute()) return fail("the login item cannot name the program: its path is unknown");
    QL_TRY_ASSIGN(auto line, exec_argument(executable.string()));
    for (const auto& arg : config.args) {
        QL_TRY_ASSIGN(auto quoted, exec_argument(arg));
        line += ' ';
        line += quoted;
    }
    return line;
}

Result<std::string> autostart_desktop_entry(const AutostartConfig& config) {
    QL_TRY_ASSIGN(auto exec, desktop_exec_line(config));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={} startup script\n"
        "Exec={}\n"
        "Icon={}\n"
        "StartupNotify=false\n"
        "Terminal=false\n",
        config.app_name, config.app_name, exec, autostart_icon_name);
}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
    if (config_.app_name.empty()) return fail("the login item is not configured");
    auto dir = xdg_autostart_dir();
    if (!dir) return fail("could not determine the autostart directory: no home directory");
    return *dir / (config_.app_name + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() const {
    QL_TRY_ASSIGN(auto path, entry_path());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(fmt::format("could not read {}: {}", path.string(), posix::errno_text(errno)));
}

Status XdgAutostart::enable() const {
    QL_TRY_ASSIGN(auto path, entry_path());
    QL_TRY_ASSIGN(auto entry, autostart_desktop_entry(config_));
    // Whatever the umask, no other user may place an entry that runs at
    // this user's login: the autostart folder is 0755 (the desktop's
    // custom), the folders made above it 0700.
    QL_TRY_WITH(("could not create {}: {}", path.parent_path().string()),
                posix::create_directories_with_modes(path.parent_path(), 0755, posix::private_dir_mode));
    // The entry's Exec line runs at every login: 0644 whatever the umask.
    posix::WriteOptions options;
    options.mode = 0644;
    QL_TRY_WITH(("could not write {}: {}", path.string()), posix::write_file_atomic(path, entry, options));
    return {};
}

Status XdgAutostart::disable() const {
    QL_TRY_ASSIGN(auto path, entry_path());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("could not remove {}: {}", path.string(), posix::errno_text(errno)));
    }
    return {};
}

}  // namespace quon_lumora::platform
