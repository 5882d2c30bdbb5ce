// Dropping the resident pages of the program's read-only data, and of
// nothing else.
#include "platform/posix/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <numeric>
#include <span>
#include <unistd.h>
#include <vector>

namespace quon_lumora::posix {
namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t span_bytes = 8 * page;

constexpr std::array<std::uint8_t, span_bytes> patterned() {
    std::array<std::uint8_t, span_bytes> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// In the program's read-only data, like the embedded icon.
const std::array<std::uint8_t, span_bytes> read_only_bytes = patterned();
// Written at run time, so its pages hold what the file does not.
std::array<std::uint8_t, span_bytes> written_bytes{};

std::uint64_t checksum(std::span<const std::uint8_t> bytes) {
    // volatile: every byte is read, so the pages are resident after.
    std::uint64_t sum = 0;
    for (const volatile std::uint8_t& byte : bytes) sum = sum * 31 + byte;
    return sum;
}

// Whether this process has the page of `address` resident (pagemap's bit 63).
bool resident(const void* address) {
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::uint64_t entry = 0;
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page * sizeof entry);
    const bool read = ::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
    ::close(fd);
    return !read || (entry >> 63) != 0;
}

TEST(ResidentPages, TheProgramsReadOnlyDataIsDroppedAndReadsTheSameAfter) {
    ASSERT_EQ(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), page);
    const std::uint64_t before = checksum(read_only_bytes);
    const std::uint8_t* middle = read_only_bytes.data() + span_bytes / 2;
    ASSERT_TRUE(resident(middle));
    EXPECT_TRUE(drop_resident_pages(read_only_bytes));
    EXPECT_FALSE(resident(middle));
    EXPECT_EQ(checksum(read_only_bytes), before);
    EXPECT_EQ(read_only_bytes, patterned());
}

// Dropping these would lose what they hold: they stay as they are.
TEST(ResidentPages, WrittenDataIsLeftWhole) {
    std::vector<std::uint8_t> heap(span_bytes);
    std::iota(heap.begin(), heap.end(), std::uint8_t{1});
    for (std::size_t i = 0; i < written_bytes.size(); ++i) written_bytes[i] = static_cast<std::uint8_t>(i ^ 0x5a);
    const std::array<std::uint8_t, span_bytes> expected_written = written_bytes;
    const std::vector<std::uint8_t> expected_heap = heap;
    std::array<std::uint8_t, span_bytes> stack{};
    stack.fill(0x42);

    EXPECT_FALSE(drop_resident_pages(heap));
    EXPECT_FALSE(drop_resident_pages(written_bytes));
    EXPECT_FALSE(drop_resident_pages(stack));
    EXPECT_EQ(heap, expected_heap);
    EXPECT_EQ(written_bytes, expected_written);
    EXPECT_TRUE(std::all_of(stack.begin(), stack.end(), [](std::uint8_t byte) { return byte == 0x42; }));
}

// Less than a whole page holds nothing to drop; nor does an empty span.
TEST(ResidentPages, PartsOfPagesAreLeft) {
    checksum(read_only_bytes);
    const std::uint8_t* first_whole = reinterpret_cast<const std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(read_only_bytes.data()) + page - 1) / page * page);
    EXPECT_FALSE(drop_resident_pages({first_whole + 1, page - 2}));
    EXPECT_TRUE(resident(first_whole));
    EXPECT_FALSE(drop_resident_pages({}));
}

}  // namespace
}  // namespace quon_lumora::posix
