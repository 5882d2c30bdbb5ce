// Base64 (standard and URL-safe alphabets, with or without padding),
// lowercase hexadecimal, and JSON arrays of byte values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::encoding {

enum class Alphabet { Standard, UrlSafe };

std::string base64_encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true);
inline std::string base64_encode(std::string_view text, Alphabet alphabet = Alphabet::Standard, bool pad = true) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet, pad);
}

// Strict: only the alphabet's characters; with `padded`, the length must be a
// multiple of four with "=" padding; without it, no "=" at all. Non-zero
// trailing bits are refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                                       bool padded = true);

// The value of one hexadecimal digit (either case), -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes a JSON array of integers 0..255 stands for ("[0, 255]"), read
// element by element from its text, never built into a document: a large
// body costs one byte per element. Any element with a sign, fraction,
// exponent or leading zero, or of another type, and any other JSON value,
// gives none.
std::optional<std::vector<std::uint8_t>> parse_byte_array(std::string_view text);

}  // namespace quon_lumora::encoding
