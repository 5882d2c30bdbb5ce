// The page-side IPC bridge of the GTK platform, and the native side of its
// request and answer bodies.
#pragma once

#include "platform/framework.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quon_lumora::platform::gtk {

// The bridge's source, carrying this run's IPC token.
std::string bridge_script(std::string_view token, std::string_view ipc_origin);

// The request header in which the bridge announces the size of a raw body.
inline constexpr std::string_view body_size_header = "x-quon-ipc-body-size";

// Reads a request body to its end. With the size the bridge announced the
// bytes land in one buffer of that size, read once; without one (or past it)
// the buffer grows. A null stream is an empty body.
Result<Bytes> read_request_body(GInputStream* stream, std::size_t announced_size);

// The announced body size of a request's headers, 0 when none or unreadable.
std::size_t announced_body_size(const std::string* header);

// Answer bodies for WebKit: the GBytes takes the buffer over, nothing is
// copied.
GBytes* take_bytes(Bytes&& bytes);
GBytes* take_bytes(std::string&& text);

// The body of an answer: raw bytes as they are, JSON as its text, a failure
// as its text in JSON.
GBytes* answer_body(IpcAnswer&& answer);

}  // namespace quon_lumora::platform::gtk
