// Base64 (standard and URL-safe alphabets, with or without padding) and
// lowercase hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::encoding {

enum class Alphabet { Standard, UrlSafe };

std::string base64_encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                          bool pad = true);
inline std::string base64_encode(std::string_view text, Alphabet alphabet = Alphabet::Standard, bool pad = true) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet, pad);
}

// Strict: only the alphabet's characters; with `padded`, the length must be a
// multiple of four with "=" padding; without it, no "=" at all. Non-zero
// trailing bits are refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                                       bool padded = true);

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quon_lumora::encoding
