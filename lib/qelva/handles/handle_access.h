// The handle test, the pin and the unpin that every handle function runs
// around its backend call.
#pragma once

#include "handles/block_fields.h"
#include "handles/handle_pool.h"
#include "handles/test_seam.h"
#include "os.h"
#include "qelva.h"

// The pinned call is a handful of instructions around one indirect call;
// it is folded into every entry point.
#define QELVA_HOT inline __attribute__((always_inline))

namespace qelva {

inline uint32_t loadSignature(const HandleBlock *block) {
    return __atomic_load_n(&block->signature, __ATOMIC_ACQUIRE);
}

inline void storeSignature(HandleBlock *block, uint32_t value) {
    __atomic_store_n(&block->signature, value, __ATOMIC_RELEASE);
}

inline qelva::os::LONG volatile *refCountOf(HandleBlock *block) {
    return reinterpret_cast<qelva::os::LONG volatile *>(&block->refCount);
}

// Raises the count by one, only while it is above 0 (an interlocked
// compare-exchange loop). A block whose last reference is gone is never
// brought back, not even for a moment: its count stays 0 until the pool hands
// it out again, so a released block is released once and a pin that fails
// leaves nothing to take back.
QELVA_HOT bool pinBlock(HandleBlock *block) {
    qelva::os::LONG volatile *count = refCountOf(block);
    qelva::os::LONG seen = __atomic_load_n(count, __ATOMIC_RELAXED);
    QELVA_SEAM(pinning, block);
    while (seen > 0) {
        qelva::os::LONG before = qelva::os::InterlockedCompareExchange(count, seen + 1, seen);
        if (before == seen)
            return true;
        seen = before;
    }
    return false;
}

// Drops one reference; the call that brings the count to 0 frees the block.
inline void unpinBlock(HandleBlock *block) {
    if (qelva::os::InterlockedDecrement(refCountOf(block)) == 0) {
        storeSignature(block, 0);
        releaseHandleBlock(block);
    }
}

// Adds the opening reference of a block just taken from the pool (its count
// is 0 and no pin can change it).
inline void addOpeningReference(HandleBlock *block) {
    qelva::os::InterlockedIncrement(refCountOf(block));
}

// The handle test and the pin around one backend call: a value that is not
// one of our blocks is refused without reading memory at its address; a
// block is live while its signature holds HANDLE_MAGIC. The call is an
// operation without state, run as operation(block, arguments...); the
// arguments travel by value, so that they stay in registers on every path.
//
// callPinned runs it on a block of the pool that has yet to pass the
// signature test, pinned, or returns 6.
template <typename Operation, typename... Arguments>
QELVA_HOT QelvaResult callPinned(HandleBlock *block, Operation operation, Arguments... arguments) {
    if (loadSignature(block) != HANDLE_MAGIC)
        return QELVA_INVALID_HANDLE;
    QELVA_SEAM(afterHandleTest, block);
    if (!pinBlock(block))
        return QELVA_INVALID_HANDLE;
    QELVA_SEAM(beforeCall, block);
    QelvaResult result = operation(block, arguments...);
    unpinBlock(block);
    return result;
}

// A handle value outside the pool's first chunk (or null, or any value before
// the pool exists): the whole pool is asked. Out of line: the common path
// then makes no call before the backend's.
template <typename Operation, typename... Arguments>
__attribute__((noinline, cold)) QelvaResult
withPinnedHandleElsewhere(QelvaHandle handle, Operation operation, Arguments... arguments) {
    if (!handle || !isPoolBlock(handle))
        return QELVA_INVALID_HANDLE;
    return callPinned(static_cast<HandleBlock *>(handle), operation, arguments...);
}

// Runs operation(block, arguments...) on a tested and pinned block, or
// returns 6.
template <typename Operation, typename... Arguments>
QELVA_HOT QelvaResult withPinnedHandle(QelvaHandle handle, Operation operation,
                                       Arguments... arguments) {
    uintptr_t start = pool::firstChunkStart.load(std::memory_order_acquire);
    uintptr_t offset = pool::offsetInFirstChunk(handle, start);
    if (__builtin_expect(!pool::liesInFirstChunk(offset, start), 0))
        return withPinnedHandleElsewhere(handle, operation, arguments...);
    if (offset % pool::cellSize != 0)
        return QELVA_INVALID_HANDLE;
    return callPinned(static_cast<HandleBlock *>(handle), operation, arguments...);
}

} // namespace qelva
