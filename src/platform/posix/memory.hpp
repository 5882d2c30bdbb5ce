// Giving back the pages of the program's own read-only data once it has
// been used.
#pragma once

#include <cstdint>
#include <span>

namespace quon_lumora::posix {

// Drops this process's resident copy of the whole pages inside `bytes`, which
// must lie in a read-only segment of the program or of a library it loaded:
// those pages come from the file unchanged, so the next read pages them in
// again. Bytes anywhere else (the heap, written data) are left as they are,
// since dropping those pages would lose what they hold; so are bytes when
// the kernel refuses. False where nothing was dropped.
bool drop_resident_pages(std::span<const std::uint8_t> bytes);

}  // namespace quon_lumora::posix
