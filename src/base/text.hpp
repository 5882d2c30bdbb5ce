// Small text helpers for the ASCII parts of file formats and protocols.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quon_lumora::text {

// Blank, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// The text in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\u{1b}"), as messages and logs show a path or a value;
// ill-formed UTF-8 is replaced first.
std::string debug_quoted(std::string_view text);

// Calls `take` with each whole line of `text` (ended by a line feed) split at
// its first two blanks into three fields, the last holding the rest of the
// line; a line with fewer blanks is skipped. Stops when `take` answers false,
// as the records of small files do once they hold their bound.
void for_each_three_field_line(std::string_view text,
                               const std::function<bool(const std::array<std::string_view, 3>& fields)>& take);

}  // namespace quon_lumora::text
