/*
 * Replaces the global allocation operators with malloc and free, counting each call to operator
 * new in one atomic that allocation_count() reads; frees do not lower it.
 */
#include "support/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// GCC pairs the replaced operator new with free() when it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quon_lumora::testing {

long allocation_count() { return allocations.load(std::memory_order_relaxed); }

}  // namespace quon_lumora::testing
