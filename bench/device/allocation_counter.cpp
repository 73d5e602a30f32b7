/*
 * Replaces the global operator new and delete with malloc and free, adding one to a relaxed atomic
 * per call of this new, which heapAllocations reads back.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> allocations{0};
}

void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would throw here.
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}

namespace qelva::bench {
uint64_t heapAllocations() {
    return allocations.load(std::memory_order_relaxed);
}
} // namespace qelva::bench
