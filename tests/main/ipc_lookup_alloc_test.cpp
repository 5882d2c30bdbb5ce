// Name matching must not allocate: it runs for every call of the page.
#include "main/ipc_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quon_lumora::main::ipc {
namespace {

TEST(CommandLookup, MatchingAndMissingAllocateNothing) {
    const auto before = allocations.load();
    int found = 0;
    for (const auto& entry : command_table()) found += find_command(entry.name) != nullptr;
    for (std::string_view miss : {"stop_serverx", "Stop_server", "a", "plugin:window|show", "x_________________________________________"})
        found += find_command(miss) != nullptr;
    EXPECT_EQ(found, 65);
    EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace quon_lumora::main::ipc
