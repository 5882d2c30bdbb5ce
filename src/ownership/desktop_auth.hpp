// Desktop authentication: the interface obtains its backend tokens through
// "desktop_auth". The shell reads the desktop secret the installed tool keeps
// in the backend home, exchanges it at the backend's login route, and hands
// the answer on. A missing or refused secret makes it ask the tool once to
// provision a new one; a backend that does not answer where we believe it
// is, while we own none, is looked for again on the candidate ports.
//
// Whole authentications are serialised by DESKTOP_AUTH_LOCK. The secret is
// never logged and never part of an error text.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "ownership/preflight/preflight.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::ownership::desktop_auth {

// Held from port resolution until a desktop authentication has its result;
// the log-archive download takes it too.
extern std::mutex DESKTOP_AUTH_LOCK;

inline constexpr std::string_view not_ready_text = "Backend is not ready";
inline constexpr std::string_view too_old_text =
    "Running Vireth Lumora backend is too old for this desktop app. Update that backend and restart.";
inline constexpr std::string_view final_failure_text =
    "Desktop auth failed. Update or repair the managed Vireth Lumora install, then restart Vireth Lumora.";
inline constexpr std::string_view no_home_text = "Could not determine home directory";
inline constexpr std::string_view no_binary_text =
    "Vireth Lumora binary not found. Please install Vireth Lumora first.";

// The backend's successful answer: tokens, or the multi-login form.
struct DesktopAuthResponse {
    bool login_required = false;  // true: the multi-login form
    std::string access_token;
    std::string refresh_token;

    bool operator==(const DesktopAuthResponse&) const = default;
};

// The multi-login form first, then the token form; other keys ignored.
Result<DesktopAuthResponse> parse_desktop_auth_response(std::string_view body);
nlohmann::ordered_json to_json(const DesktopAuthResponse& response);

enum class FailureClass { Transport, Status, Other };

struct ExchangeOutcome {
    enum class Kind { Authenticated, Rejected, Failed };
    Kind kind = Kind::Failed;
    DesktopAuthResponse response;                // Authenticated
    FailureClass failure = FailureClass::Other;  // Failed
    std::string message;                         // Failed
};

struct DesktopAuthOptions {
    std::chrono::milliseconds request_timeout{5000};
    std::chrono::milliseconds provision_limit{30000};
    // How a compatible backend is looked for when the believed port fails;
    // none: `discover_compatible_backend_port` with `preflight`.
    std::function<std::optional<std::uint16_t>()> discover;
    ownership::preflight::PreflightOptions preflight;
};

// The body of IPC "desktop_auth".
Result<DesktopAuthResponse> desktop_auth(backend::BackendProcess& backend,
                                         diagnostics::DiagnosticsSnapshot& diagnostics,
                                         const DesktopAuthOptions& options = {});

// One POST of the secret to "/api/auth/desktop-login" on 127.0.0.1:port.
ExchangeOutcome exchange_desktop_secret(std::uint16_t port, std::string_view secret,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The attached_ready port of a fresh decision, if any, leaving out the
// ports in `skip`; records and adopts nothing.
std::optional<std::uint16_t> discover_compatible_backend_port(
    const ownership::preflight::PreflightOptions& options = {}, const std::vector<std::uint16_t>& skip = {});

Result<std::filesystem::path> desktop_secret_path();
// The trimmed contents; none when absent or unreadable (the latter logged).
std::optional<std::string> read_secret_if_exists(const std::filesystem::path& path);

// Runs "lumora provision-desktop-auth" once.
Status provision_desktop_auth(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quon_lumora::ownership::desktop_auth
