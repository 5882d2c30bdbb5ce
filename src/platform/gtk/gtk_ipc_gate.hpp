// Which IPC calls the GTK platform accepts. WebKitGTK does not say which
// frame sent a request, and a custom-scheme request may come without an
// Origin, so a call is taken only from the top-level document of one of
// our windows while it shows our own page, as a POST from that origin (or
// none), carrying this run's token. Plain values in, a verdict out: no GTK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::platform::gtk {

// The custom scheme that serves the embedded interface, and the one that
// carries the page's IPC calls.
inline constexpr std::string_view page_scheme = "lumora";
inline constexpr std::string_view page_origin = "lumora://localhost";
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view ipc_origin = "ipc://localhost";

// The request header that carries the token.
inline constexpr std::string_view ipc_token_header = "x-quon-ipc-token";

// The value of the first header named `name` (lower case), or null.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// Whether a document URI is one of our own pages: our origin, then a path.
bool is_own_page_uri(std::string_view uri);

// Equal texts, found without stopping at the first difference, so that the
// time taken tells nothing of how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected);

enum class IpcVerdict {
    Accepted,
    // No window of ours carried the call, or its top-level document is not
    // our page (it navigated elsewhere).
    NotOwnPage,
    // A method other than POST.
    WrongMethod,
    // An Origin other than our page's: a frame of another document.
    ForeignOrigin,
    NoToken,
    WrongToken,
};

// `page_uri`: the URI of the top-level document of the webview that carried
// the call, none when it is no window of ours or shows nothing yet.
// `method`: none when WebKit does not tell it. `headers`: names in lower case.
IpcVerdict judge_ipc_call(std::optional<std::string_view> page_uri, std::optional<std::string_view> method,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view expected_token);

}  // namespace quon_lumora::platform::gtk
