// The answer to a request line that the strict JSON reader refused because a
// key repeats below its top level: the GTK bridge refuses such a body with
// an error answer, so the headless program answers it too instead of
// dropping it without a word.
#pragma once

#include "base/json_strict.hpp"

#include <optional>
#include <string_view>

namespace quon_lumora::platform::headless {

// For `text`, a line that `json::parse_strict` refused with `strict_error`:
// the answer line {"id", "err"} when the line is otherwise a readable
// request (an object with an "id", a string "cmd", no top-level key twice,
// within the reader's depth limit). A key repeated inside "args" gives the
// GTK bridge's text, "invalid args for command `{cmd}`: {strict_error}";
// one elsewhere below the top level "invalid request: {strict_error}".
// None for every other line: a repeated top-level key leaves no id or
// command to trust.
std::optional<json::Json> refusal_for_unread_request(std::string_view text, std::string_view strict_error);

// The start of a request line that is kept when the line is longer than
// the reader reads: enough for the keys a request begins with.
inline constexpr std::size_t overlong_line_head_bytes = 65'536;
// The answer {"id", "err"} to a line longer than `limit` bytes, of which
// `head` is the start: its top-level "id" when the start holds exactly one
// with a plain value (number, string, true, false, null), else null. None
// for a control line (a top-level "control" in the start): controls are not
// answered.
std::optional<json::Json> answer_for_overlong_line(std::string_view head, std::size_t limit);

// The answer {"id", "err": "invalid request: {strict_error}"} to a line
// that is no JSON at all (cut short, a stray byte) but whose start holds
// exactly one top-level "id" with a plain value before the fault; none
// without one, and for a control line.
std::optional<json::Json> answer_for_unparsed_line(std::string_view text, std::string_view strict_error);

}  // namespace quon_lumora::platform::headless
