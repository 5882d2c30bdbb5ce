#include "platform/posix/memory.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quon_lumora::posix {

namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool read_only_file_data = false;
};

// Whether [begin, end) lies whole in one loaded segment that is mapped from
// its file and never written: neither writable nor the stack's.
int find_read_only_segment(dl_phdr_info* info, std::size_t, void* data) {
    auto* range = static_cast<Range*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        // Bytes past the file's part of a segment are zero-filled, not read.
        const std::uintptr_t file_end = start + segment.p_filesz;
        if (range->begin >= start && range->end <= file_end) {
            range->read_only_file_data = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool drop_resident_pages(std::span<const std::uint8_t> bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
    Range range{.begin = (first + page - 1) / page * page, .end = (first + bytes.size()) / page * page};
    if (range.begin >= range.end) return false;
    ::dl_iterate_phdr(find_read_only_segment, &range);
    if (!range.read_only_file_data) return false;
    return ::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) == 0;
}

}  // namespace quon_lumora::posix
