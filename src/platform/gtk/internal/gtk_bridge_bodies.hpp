// The native side of the bridge's request and answer bodies, in GIO's
// types: for the GTK platform's own files.
#pragma once

#include "platform/framework/app.hpp"
#include "platform/gtk/gtk_bridge.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <string>

namespace quon_lumora::platform::gtk {

// Reads a request body to its end, refusing it once it passes `limit`. With
// the size the bridge announced the bytes land in one buffer of that size,
// read once; without one (or past it) the buffer grows, never beyond the
// limit. A null stream is an empty body.
Result<Bytes> read_request_body(GInputStream* stream, std::size_t announced_size, std::size_t limit = max_request_body);

// Answer bodies for WebKit: the GBytes takes the buffer over, nothing is
// copied.
GBytes* take_bytes(Bytes&& bytes);
GBytes* take_bytes(std::string&& text);

// The body of an answer: raw bytes as they are, JSON as its text, a failure
// as its text in JSON.
GBytes* answer_body(IpcAnswer&& answer);

}  // namespace quon_lumora::platform::gtk
