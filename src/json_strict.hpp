// Strict JSON reading for files and answers whose keys must be unambiguous:
// a repeated key anywhere makes the whole text invalid, as does any text
// after the value.
#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::json {

using Json = nlohmann::ordered_json;

// The error is a short reason ("duplicate key `port`", or the reader's own
// syntax text); callers put it into their own message.
Result<Json> parse_strict(std::string_view text);

// The value of an optional key; none when it is absent or null.
const Json* present(const Json& object, std::string_view key);

// Optional keys of an answer or file: absent or null is none, a value of
// another type (or out of range) is an error naming the key.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
Result<std::optional<std::uint16_t>> optional_u16(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key);

}  // namespace quon_lumora::json
