/*
 * Aborts the process when a needed library is unusable, after logging and printing why.
 */
#include "base/opened_library.hpp"

#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace quon_lumora::opened_library {

void OpenedLibrary::require(const char* name, const char* needed_by) const {
    if (why.empty()) return;
    const std::string text = std::string(needed_by) + " " + name + ", which could not be loaded: " + why +
                             "; reinstall the package";
    // Passed as an argument, so braces in the text are not read as format.
    log::error("{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

}  // namespace quon_lumora::opened_library
