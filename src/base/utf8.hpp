// UTF-8 as the program reads text it did not write: child output, files,
// answers of the backend. Ill-formed bytes become U+FFFD, one for each
// maximal ill-formed subpart, as the standard's recommended practice says.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::utf8 {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or 0 when the bytes there
// do not start one; then `invalid_length` is the length of the maximal
// ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& invalid_length);

bool is_valid(std::string_view text);

// The reader's words for the first ill-formed sequence ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 5"), or none.
std::optional<std::string> first_error(std::string_view text);

// `text` with every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view text);

// A path as a message shows it: its bytes, ill-formed ones replaced.
inline std::string lossy_path(const std::filesystem::path& path) { return lossy(path.native()); }

// The largest character boundary at or below `limit`.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit);

// At most `max_bytes` of `text`, cut on a character boundary.
inline std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    return text.size() <= max_bytes ? text : text.substr(0, floor_char_boundary(text, max_bytes));
}

}  // namespace quon_lumora::utf8
