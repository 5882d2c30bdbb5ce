// How often a text appears in another, such as a line in a program's log.
#pragma once

#include <cstddef>
#include <string_view>

namespace quon_lumora::testing {

inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

}  // namespace quon_lumora::testing
