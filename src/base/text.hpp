// Small text helpers for the ASCII parts of file formats and protocols.
#pragma once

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

}  // namespace quon_lumora::text
