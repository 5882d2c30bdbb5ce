/*
 * Turns the JSON payload of an IPC call into typed values, or into an error text that names the
 * command, the key and the mismatch. A lookup goes through `find`, which separates a bytes payload
 * (an error) from an absent key (a null pointer). The value found then goes to a decoder that
 * knows nothing of the call and returns only a bare reason. `CommandCall` wraps that reason with
 * `invalid`, so the decoders stay usable without a request. Nothing here changes the request.
 */
#include "main/ipc_args.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <limits>

namespace quon_lumora::main::ipc {

namespace {

// An error answer quotes a string argument only so far: a 10 MB value must
// not come back as a 10 MB answer (nor land whole in a log).
constexpr std::size_t quoted_prefix_bytes = 64;

// The JSON form of `text`, or of its first bytes followed by "..." and the
// whole length when it is longer.
std::string quoted(const std::string& text) {
    // The `replace` handler matters: by default `dump` throws on invalid UTF-8, and building an
    // error answer would then itself fail.
    if (text.size() <= quoted_prefix_bytes) return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string head(utf8::prefix(text, quoted_prefix_bytes));
    // The size is that of the whole text, not of the head: a 100-byte string ends in `... (100
    // bytes)`.
    return fmt::format("{}... ({} bytes)", Json(head).dump(-1, ' ', false, Json::error_handler_t::replace),
                       text.size());
}

}  // namespace

// Scalars are shown with their value, while arrays and objects are named by kind alone, so a large
// container never lands in the error text.
std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string {}", quoted(value.get_ref<const std::string&>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "unit value";
    }
    return "unit value";
}

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// The unsigned test must come first, because `is_number_integer` is also true for unsigned values.
// For `u16`, 65535 passes, 65536 and -1 give "invalid value", and 1.0 or "1" gives "invalid type":
// floats and numeric strings are not converted.
template <class T>
Result<T> decode_unsigned(const Json& value, std::string_view type_name) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) {
            return fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
        }
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        // A negative integer (non-negative ones parse as unsigned).
        return fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), type_name));
    }
    return fail(invalid_type(value, type_name));
}

}  // namespace

Result<bool> Decoder<bool>::decode(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> Decoder<std::string>::decode(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::uint16_t> Decoder<std::uint16_t>::decode(const Json& value) {
    return decode_unsigned<std::uint16_t>(value, "u16");
}

Result<std::uint64_t> Decoder<std::uint64_t>::decode(const Json& value) {
    return decode_unsigned<std::uint64_t>(value, "u64");
}

// The first item that is not a string ends the decoding, and the error describes that item without
// its index: `["a", 1]` gives "invalid type: integer `1`, expected a string". An empty array is
// accepted.
Result<std::vector<std::string>> Decoder<std::vector<std::string>>::decode(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The match is exact and case-sensitive. The order of `names` shows in the error text, as in "one
// of `a`, `b`".
Result<std::string> decode_variant(const Json& value, std::initializer_list<std::string_view> names) {
    std::string expected;
    for (auto name : names) {
        if (!expected.empty()) expected += ", ";
        expected += fmt::format("`{}`", name);
    }
    if (!value.is_string()) return fail(invalid_type(value, fmt::format("one of {}", expected)));
    const auto& text = value.get_ref<const std::string&>();
    for (auto name : names) {
        if (text == name) return text;
    }
    if (text.size() > quoted_prefix_bytes) {
        return fail(fmt::format("unknown variant `{}...` ({} bytes), expected one of {}",
                                utf8::lossy(utf8::prefix(text, quoted_prefix_bytes)), text.size(), expected));
    }
    return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// The pointer refers into this call's own payload, so it must not outlive the call. A key holding
// JSON null is found, not absent; `optional` therefore tests for null itself.
Result<const Json*> CommandCall::find(std::string_view key) const {
    if (std::holds_alternative<platform::Bytes>(request_.payload)) {
        return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                                             "payload",
                                             request_.command, key)));
    }
    const auto* json = std::get_if<Json>(&request_.payload);
    if (json == nullptr || !json->is_object()) return static_cast<const Json*>(nullptr);
    auto it = json->find(key);
    if (it == json->end()) return static_cast<const Json*>(nullptr);
    return &*it;
}

Result<std::string> CommandCall::required_variant(std::string_view key,
                                                  std::initializer_list<std::string_view> names) const {
    QL_TRY_ASSIGN(auto found, find(key));
    if (found == nullptr) return fail(invalid(key, missing_key(key)));
    auto value = decode_variant(*found, names);
    if (!value) return fail(invalid(key, value.error()));
    return value;
}

// Only the outer shape is checked, and null is refused; the keys inside are left to the caller,
// who gets a copy.
Result<Json> CommandCall::required_object(std::string_view key, std::string_view type_name) const {
    QL_TRY_ASSIGN(auto found, find(key));
    if (found == nullptr) return fail(invalid(key, missing_key(key)));
    if (!found->is_object()) {
        return fail(invalid(key, invalid_type(*found, fmt::format("struct {}", type_name))));
    }
    return *found;
}

Status CommandCall::require_main_window() const {
    if (request_.window != "main") return fail(std::string(main_window_only_text));
    return {};
}

// For a missing key both texts combine: "invalid args `k` for command `c`: command c missing
// required key k".
std::string CommandCall::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, request_.command, reason);
}

std::string CommandCall::missing_key(std::string_view key) const {
    return fmt::format("command {} missing required key {}", request_.command, key);
}

}  // namespace quon_lumora::main::ipc
