// Strict JSON reading for files and answers whose keys must be unambiguous:
// a repeated key anywhere makes the whole text invalid, as does any text
// after the value.
#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quon_lumora::json {

using Json = nlohmann::ordered_json;

// The error is a short reason ("duplicate key `port`", or the reader's own
// syntax text); callers put it into their own message.
Result<Json> parse_strict(std::string_view text);

}  // namespace quon_lumora::json
