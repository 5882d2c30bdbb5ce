/*
 * Turns JSON text into a value under size, depth and repeated-key limits, then reads typed members
 * out of an object. The parser runs with a callback that throws private marker types, and each
 * exception becomes a short failure text. Optional readers look keys up through `present`, which
 * takes null for absent; required ones use `required`, which keeps null so that the type test
 * rejects it. Integers are checked as 64-bit values against a maximum before they are narrowed.
 */
#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace quon_lumora::json {

namespace {

// Thrown from the parser callback to end the parse at once; returning false there would only
// discard a value and read on. Neither marker derives from std::exception, so the library handlers
// below cannot catch it.
struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

// A repeated key is named only when it looks like a field name; any other
// key may be a fragment of data (a token, a path) and stays out of the text.
bool is_plain_key(std::string_view key) {
    // An empty key passes both tests, since all_of holds for no characters.
    if (key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

}  // namespace

std::string too_large_text(std::size_t max_bytes) { return fmt::format("JSON text larger than {} bytes", max_bytes); }

Result<Json> parse_strict(std::string_view text, const Limits& limits) {
    // Checked before any parsing, so an oversized text costs no memory; exactly `max_bytes` is
    // still accepted.
    if (text.size() > limits.max_bytes) return fail(too_large_text(limits.max_bytes));
    // One set of seen keys per open object.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                // The depth counts the containers already open, so the outermost has 0. With
                // `max_depth` 2, `[[1]]` passes at depths 0 and 1, while the third bracket of
                // `[[[1]]]` arrives with 2 and throws.
                if (static_cast<std::size_t>(depth) >= limits.max_depth) throw TooDeep{};
                // A set per object lets `{"a":1,"b":{"a":2}}` pass, because the inner key goes
                // into its own set. Arrays need none, as they have no keys.
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (static_cast<std::size_t>(depth) >= limits.max_depth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                // The enclosing object's set is on top again, so its later keys are checked
                // against its earlier ones.
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (open_objects.empty()) break;
                if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        // The last two arguments make errors throw and comments in the text a syntax error.
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& duplicate) {
        if (!is_plain_key(duplicate.key)) return fail("duplicate key");
        return fail(fmt::format("duplicate key `{}`", duplicate.key));
    } catch (const TooDeep&) {
        // This handler and its neighbours go from derived to base: parse_error before
        // Json::exception, and both before std::exception, or the more specific texts would never
        // be given.
        return fail(fmt::format("nesting deeper than {} levels", limits.max_depth));
    } catch (const Json::parse_error& error) {
        // The library's own text quotes the bytes it last read.
        return fail(fmt::format("syntax error at byte {}", error.byte));
    } catch (const Json::exception&) {
        // Out-of-range numbers and the like; their texts quote the input too.
        return fail("invalid JSON value");
    } catch (const std::bad_alloc&) {
        return fail("JSON text too large to read");
    } catch (const std::exception&) {
        return fail("invalid JSON text");
    }
}

// The pointer refers into `object` and holds only while that value lives unchanged. A value that
// is not an object has no keys, so the answer is null.
const Json* present(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {

// Non-negative integers read as unsigned, so one test covers them.
Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, std::string_view key, std::uint64_t max,
                                                       std::string_view type_name) {
    const Json* value = present(object, key);
    if (value == nullptr) return std::optional<std::uint64_t>{};
    // The type test comes first, so a negative number or a string is never converted. With a
    // maximum of 65535, 8080 passes, while 65536, -1 and 8080.0 fail.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
        return fail(fmt::format("invalid value for `{}`: expected {}", key, type_name));
    }
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

}  // namespace

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
    const Json* value = present(object, key);
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    // An empty string is a value here, not none.
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
    const Json* value = present(object, key);
    if (value == nullptr) return std::optional<bool>{};
    if (!value->is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
    return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::uint16_t>> optional_u16(const Json& object, std::string_view key) {
    QL_TRY_ASSIGN(auto value, optional_unsigned(object, key, 0xFFFF, "an unsigned 16-bit integer"));
    if (!value) return std::optional<std::uint16_t>{};
    // The cast loses nothing, because the maximum above has already bounded the value.
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
    return optional_unsigned(object, key, UINT64_MAX, "an unsigned 64-bit integer");
}

namespace {

// Null only for a missing key. For `{"port":null}`, `required_u16` therefore reports an invalid
// value, where `optional_u16` gives none.
const Json* required(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The maximum also goes into the error text, so a `required_u8` key holding 256 is told "up to
// 255".
Result<std::uint64_t> required_unsigned(const Json& object, std::string_view key, std::uint64_t max) {
    const Json* value = required(object, key);
    if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
        return fail(fmt::format("invalid value for `{}`: expected an unsigned integer up to {}", key, max));
    }
    return value->get<std::uint64_t>();
}

}  // namespace

Result<std::string> required_string(const Json& object, std::string_view key) {
    const Json* value = required(object, key);
    if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
    if (!value->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return value->get<std::string>();
}

Result<std::uint8_t> required_u8(const Json& object, std::string_view key) {
    QL_TRY_ASSIGN(auto value, required_unsigned(object, key, UINT8_MAX));
    return static_cast<std::uint8_t>(value);
}

Result<std::uint16_t> required_u16(const Json& object, std::string_view key) {
    QL_TRY_ASSIGN(auto value, required_unsigned(object, key, UINT16_MAX));
    return static_cast<std::uint16_t>(value);
}

Result<std::uint32_t> required_u32(const Json& object, std::string_view key) {
    QL_TRY_ASSIGN(auto value, required_unsigned(object, key, UINT32_MAX));
    return static_cast<std::uint32_t>(value);
}

Result<std::uint64_t> required_u64(const Json& object, std::string_view key) {
    // With the full range as maximum only the type test can fail; an integer too large for 64 bits
    // is parsed as floating point and fails there.
    return required_unsigned(object, key, UINT64_MAX);
}

}  // namespace quon_lumora::json
