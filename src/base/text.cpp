/*
 * Turns raw bytes into quoted text fit for a message, and walks line-based records without copying
 * them, handing views into the caller's text to a callback.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

namespace quon_lumora::text {

std::string debug_quoted(std::string_view raw) {
    const std::string text = utf8::lossy(raw);
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out += "\"";
    return out;
}

void for_each_three_field_line(std::string_view text,
                               const std::function<bool(const std::array<std::string_view, 3>& fields)>& take) {
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) return;
        const auto line = text.substr(start, end - start);
        start = end + 1;
        const auto first = line.find(' ');
        // The second search is skipped when the first fails, as npos + 1 would wrap to 0. "a b c
        // d" gives "a", "b" and "c d".
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        if (!take({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)})) return;
    }
}

}  // namespace quon_lumora::text
