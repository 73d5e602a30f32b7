// The type-stable pool of handle blocks.
//
// A released block is never handed back to the heap: it returns to this pool
// and is only ever reused as a handle block. A call that tests a stale handle
// therefore always reads a handle block's memory, never freed memory, and the
// pin refuses a block whose count has reached 0. The pool also answers
// whether a value is the address of one of its blocks without reading memory
// at that address, so forged and garbage handles are refused safely.
//
// Blocks come from chunks of the runtime's general heap that grow
// geometrically and are published once; released blocks wait in a lock-free
// queue and the one released longest ago is handed out first.
#pragma once

#include "qelva.h"

#include <atomic>

namespace qelva {

// A zero-filled block with refCount 0 and signature 0, or null when no
// memory could be had.
HandleBlock *acquireHandleBlock();

// Returns a block whose count reached 0 to the pool.
void releaseHandleBlock(HandleBlock *block);

// True when value is the start of a block of the pool (in any state).
bool isPoolBlock(const void *value);

// The first chunk, where the handles of most applications live, answers at
// once: a value's offset from its start says whether it lies inside (and
// then whether it starts a cell) without a look at the other chunks.
namespace pool {
constexpr uintptr_t cellSize = 128;
constexpr uintptr_t firstChunkBytes = 64 * cellSize;
extern std::atomic<uintptr_t> firstChunkStart; // 0 until the first chunk exists

// The value's offset from the first chunk's start; it lies in the chunk when
// the offset is below firstChunkBytes and the chunk exists.
inline uintptr_t offsetInFirstChunk(const void *value, uintptr_t start) {
    return reinterpret_cast<uintptr_t>(value) - start;
}
inline bool liesInFirstChunk(uintptr_t offset, uintptr_t start) {
    return offset < firstChunkBytes && start != 0;
}
} // namespace pool

// A word kept beside each block for the backend that serves it (the device
// backend's request gate); 0 whenever the block is acquired. It starts the
// second cache line of the block's cell, away from the reference count.
namespace pool {
constexpr uintptr_t backendWordOffset = 64;
static_assert(sizeof(HandleBlock) + sizeof(uint64_t) <= backendWordOffset,
              "the first line holds the block");
} // namespace pool
inline std::atomic<uint32_t> &backendWordOf(const HandleBlock *block) {
    return *reinterpret_cast<std::atomic<uint32_t> *>(reinterpret_cast<uintptr_t>(block) +
                                                      pool::backendWordOffset);
}

// Number of blocks in use (acquired and not yet released), for tests.
uint32_t handleBlocksInUse();
// Number of blocks in the pool's free queue, for tests; the one released
// last is handed out only once another is queued behind it.
uint32_t handleBlocksFree();

} // namespace qelva
