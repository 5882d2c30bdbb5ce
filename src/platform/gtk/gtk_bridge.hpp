// The page-side IPC bridge of the GTK platform and the limits of its
// request bodies.
#pragma once

#include "platform/framework/app.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::platform::gtk {

// The bridge's source, carrying this run's IPC token.
std::string bridge_script(std::string_view token, std::string_view ipc_origin);

// The framework's global script object (`window.__TAURI__`) built on the
// bridge; it runs right after the bridge, before the page's own scripts.
std::string global_object_script();

// The request header in which the bridge announces the size of a raw body.
inline constexpr std::string_view body_size_header = "x-quon-ipc-body-size";

// The largest request body the shell takes. Exports are the largest bodies
// the page sends and have no size limit of their own; this one keeps a
// single call from making the shell hold an unbounded amount.
inline constexpr std::size_t max_request_body = std::size_t{512} << 20;

// The largest event the page sends (through "plugin:event|emit" and
// "emit_to"): the shell holds it until the page fetches it, so it stays
// well within what the window keeps waiting.
inline constexpr std::size_t max_page_event_body = std::size_t{16} << 20;

// "The request body is too large (maximum {} MiB)."
std::string body_too_large_text(std::size_t limit);

// What the command receives of a request body. A JSON array of byte values
// is read element by element into the bytes it stands for and handed on as
// a raw body (its Content-Type header then says so), so a large export is
// never built into a document of numbers; other JSON is parsed with the
// shared limits (its error text is the answer); any other body stays raw.
// Header names are lower case.
Result<Payload> request_payload(Bytes&& body, std::vector<std::pair<std::string, std::string>>& headers);

// The announced body size of a request's headers, 0 when none or unreadable.
std::size_t announced_body_size(const std::string* header);

}  // namespace quon_lumora::platform::gtk
