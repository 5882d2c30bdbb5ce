// The backend's log archive, downloaded by the shell into the Downloads
// folder: only from the supervised backend's export route on 127.0.0.1,
// under a name that replaces nothing.
#include "native_files/native_log_archive.hpp"

#include "backend/backend.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "native_files/native_attachment_types.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "ownership/desktop_auth.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace quon_lumora::native_files::native_file_dialogs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view route_refused_text = "Only the local log export endpoint can be downloaded.";

}  // namespace

// Looks only at the end of the URL's path. Host and port are left to require_loopback_url before
// it and pin_to_backend after it.
Status require_log_export_route(std::string_view url) {
    auto parsed = url::parse(url);
    if (!parsed || !parsed->path.ends_with(log_export_route)) return fail(std::string(route_refused_text));
    return {};
}

// The backend's own session wins over the page's token whenever no login is required. With login
// required, or with desktop auth failed, a page token is used if there is one. Without it, the
// first case asks for a sign-in and the second reports the auth error.
Result<std::string> select_export_session(const DesktopAuthOutcome& auth, const std::optional<std::string>& ui_token) {
    std::optional<std::string> token;
    // A token of blanks only counts as missing, so it leads to one of the errors below instead of
    // an empty credential.
    if (ui_token && !text::trim_ascii(*ui_token).empty()) token = *ui_token;
    if (auth.ok && !auth.login_required) return auth.access_token;
    if (token) return *token;
    if (auth.ok) return fail("Log export requires a signed-in Lumora session.");
    return fail(auth.error);
}

Result<std::uint16_t> live_backend_port(backend::BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    // While a handle exists, it alone decides the port; reported_port is read only without one.
    // The lock covers both reads, and the caller gets a copy of the number.
    std::optional<std::uint16_t> port = backend.handle ? backend.handle->port() : backend.reported_port;
    if (!port) return fail("Backend is not ready");
    return *port;
}

// The port in the given URL does not count: a URL with port 5000 is sent to 8123 if that is where
// the backend listens now. This keeps the bearer token from going to another local service.
Result<std::string> pin_to_backend(std::string_view url, std::uint16_t port) {
    QL_TRY(http::open_library());  // the pinned URL is built by libcurl
    auto pinned = http::rebase_url(url, "127.0.0.1", port, log_export_route);
    if (!pinned) return fail(std::string(route_refused_text));
    return *pinned;
}

Result<fs::path> log_archive_directory(const platform::Paths& paths) {
    // Without a known Downloads folder the archive goes directly into the home folder.
    std::optional<fs::path> folder = paths.downloads_dir ? paths.downloads_dir : paths.home;
    if (!folder) return fail("Could not determine home directory");
    QL_TRY_WITH(("Failed to prepare {}: {}", utf8::lossy(folder->native())),
                posix::create_directories_with_modes(*folder, posix::private_dir_mode));
    return *folder;
}

std::string log_archive_file_name(std::string_view proposed) {
    // Cuts at both kinds of slash and then at the last colon, whatever the platform:
    // "C:\tmp\a.zip" and "C:a.zip" both become "a.zip".
    if (auto cut = proposed.find_last_of("/\\"); cut != std::string_view::npos) proposed = proposed.substr(cut + 1);
    if (auto cut = proposed.rfind(':'); cut != std::string_view::npos) proposed = proposed.substr(cut + 1);
    // The suffix test is case-sensitive, so "a.ZIP" gets the default name, as do an empty name,
    // ".zip" and other names with a leading dot.
    if (proposed.find('\0') == std::string_view::npos && !proposed.starts_with('.') && proposed.ends_with(".zip"))
        return std::string(proposed);
    return "morvane-logs.zip";
}

// Returns a name that was free when tested and creates nothing. If "logs.zip" is taken it tries
// "logs (2).zip" up to "logs (999).zip", then fails.
Result<fs::path> unique_destination(const fs::path& folder, std::string_view name) {
    auto taken = [](const fs::path& candidate) {
        // lstat also finds a symlink whose target is gone, so such a link counts as taken.
        struct stat st {};
        return ::lstat(candidate.c_str(), &st) == 0;
    };
    fs::path candidate = folder / std::string(name);
    if (!taken(candidate)) return candidate;
    const std::string text(name);
    const auto dot = text.rfind('.');
    // A dot in first place starts a hidden name, not an extension.
    const bool has_extension = dot != std::string::npos && dot != 0;
    std::string stem = has_extension ? text.substr(0, dot) : text;
    if (stem.empty() || !utf8::is_valid(stem)) stem = text;
    const std::string extension = has_extension ? text.substr(dot + 1) : std::string();
    for (int n = 2; n <= 999; ++n) {
        candidate = folder / (has_extension && utf8::is_valid(extension) ? fmt::format("{} ({}).{}", stem, n, extension)
                                                                         : fmt::format("{} ({})", stem, n));
        if (!taken(candidate)) return candidate;
    }
    return fail(fmt::format("Could not find a free name for {} in {}.", text, utf8::lossy_path(folder)));
}

// For display only: symlinks are resolved where possible, otherwise the path is shown as given.
std::string display_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return utf8::lossy(resolved ? std::string(resolved.get()) : path.native());
}

Result<std::string> download_logs_to_downloads(const platform::Paths& paths, backend::BackendProcess& backend,
                                               diagnostics::DiagnosticsSnapshot& diagnostics,
                                               const LogDownloadInput& input, const LogDownloadOptions& options) {
    // Both URL checks come first, so a refused URL starts no sign-in and creates no folder.
    QL_TRY(require_loopback_url(input.url));
    QL_TRY(require_log_export_route(input.url));
    // Locks, runs the sequence and records a failure in diagnostics.
    auto auth = ownership::desktop_auth::desktop_auth(backend, diagnostics, options.auth);
    // An auth failure is stored instead of returned, because the page's token may still carry the
    // request.
    DesktopAuthOutcome outcome;
    if (auth) {
        outcome.ok = true;
        outcome.login_required = auth->login_required;
        outcome.access_token = auth->access_token;
    } else {
        outcome.error = auth.error();
    }
    QL_TRY_ASSIGN(auto bearer, select_export_session(outcome, input.ui_token));
    QL_TRY_ASSIGN(auto port, live_backend_port(backend));
    QL_TRY_ASSIGN(auto pinned, pin_to_backend(input.url, port));
    QL_TRY_ASSIGN(auto folder, log_archive_directory(paths));
    QL_TRY_ASSIGN(auto destination, unique_destination(folder, log_archive_file_name(input.filename)));
    StreamOptions stream = options.stream;
    // Another program can take the name after unique_destination tested it, so the transfer itself
    // must also refuse to replace a file.
    stream.replace = false;
    if (!stream.record_dir) stream.record_dir = paths.config_dir;
    QL_TRY(stream_url_to_path(pinned, destination, bearer, stream));
    return display_path(destination);
}

}  // namespace quon_lumora::native_files::native_file_dialogs
