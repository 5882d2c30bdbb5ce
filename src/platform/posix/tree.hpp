// Removing whole directory trees without ever following a symbolic link: a
// link inside a tree is removed as a link, so a planted link cannot make a
// deletion reach outside the tree.
#pragma once

#include "base/result.hpp"

#include <filesystem>

namespace quon_lumora::posix {

// Removes `path` (a file, a link or a directory with everything below it).
// A missing path is success. Every entry is opened relative to its parent
// with O_NOFOLLOW, so a directory swapped for a link while the removal runs
// is unlinked, not entered. The first error is answered after the rest of
// the tree has been tried.
Status remove_tree(const std::filesystem::path& path);

// The same on a detached background thread; nobody waits for it or reads
// its outcome. A thread that cannot be started leaves the tree in place.
void remove_tree_in_background(std::filesystem::path path);

}  // namespace quon_lumora::posix
