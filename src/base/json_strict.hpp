// Strict JSON reading for everything that comes from outside the program
// (IPC payloads, files in the user's folders, loopback answers, a child's
// output): a repeated key anywhere makes the whole text invalid, as does any
// text after the value, a text larger than the size limit or nesting deeper
// than the depth limit. Bounded depth keeps every later copy, dump and
// comparison of the value (all recursive) far from the stack's end.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::json {

using Json = nlohmann::ordered_json;

struct Limits {
    // Arrays and objects open at once.
    std::size_t max_depth = 256;
    std::size_t max_bytes = 16 * 1024 * 1024;
};

// The error is a short reason ("duplicate key `port`", "syntax error at
// byte 12", "nesting deeper than 256 levels"); it never carries the text's
// own bytes, which may hold a secret. Callers put it into their own message.
Result<Json> parse_strict(std::string_view text, const Limits& limits = {});

// The reader's verdict on a text larger than `max_bytes`, also given for a
// JSON file too large to be read at all.
std::string too_large_text(std::size_t max_bytes);

// The value of an optional key; none when it is absent or null.
const Json* present(const Json& object, std::string_view key);

// Optional keys of an answer or file: absent or null is none, a value of
// another type (or out of range) is an error naming the key.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
Result<std::optional<std::uint16_t>> optional_u16(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key);

// Required keys of a file: absent is an error naming the key, as is a value
// of another type (null among them) or out of range.
Result<std::string> required_string(const Json& object, std::string_view key);
Result<std::uint8_t> required_u8(const Json& object, std::string_view key);
Result<std::uint16_t> required_u16(const Json& object, std::string_view key);
Result<std::uint32_t> required_u32(const Json& object, std::string_view key);
Result<std::uint64_t> required_u64(const Json& object, std::string_view key);

// The writing side: an optional value as itself, none as null.
template <class T>
Json nullable(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace quon_lumora::json
