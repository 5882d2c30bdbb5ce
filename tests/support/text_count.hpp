// How often a text appears in another, such as a line in a program's log,
// and a text with each of its occurrences of another replaced, such as a
// probe script's placeholders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quon_lumora::testing {

inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace quon_lumora::testing
