// The handle test, the pin and the unpin that every handle function runs
// around its backend call.
#pragma once

#include "handles/handle_pool.h"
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

inline qos::LONG volatile *refCountOf(HandleBlock *block) {
    return reinterpret_cast<qos::LONG volatile *>(&block->refCount);
}

// The handle test: a value that is not one of our blocks is refused without
// reading memory at its address; a block is live while its signature holds
// HANDLE_MAGIC.
QELVA_HOT HandleBlock *testHandle(QelvaHandle handle) {
    if (!handle || !isPoolBlockFast(handle))
        return nullptr;
    auto *block = static_cast<HandleBlock *>(handle);
    return loadSignature(block) == HANDLE_MAGIC ? block : nullptr;
}

// Raises the count by one with an interlocked increment. A block whose last
// reference is gone is never brought back: when the count was 0 the increment
// is taken back and the pin fails. (A block is taken from the pool by adding
// its opening reference, never by storing it, so a pin taken back a moment
// later cannot disturb the count of a block opened meanwhile.)
QELVA_HOT bool pinBlock(HandleBlock *block) {
    qos::LONG volatile *count = refCountOf(block);
    if (qos::InterlockedIncrement(count) > 1)
        return true;
    __atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST);
    return false;
}

// Drops one reference; the call that brings the count to 0 frees the block.
inline void unpinBlock(HandleBlock *block) {
    if (qos::InterlockedDecrement(refCountOf(block)) == 0) {
        storeSignature(block, 0);
        releaseHandleBlock(block);
    }
}

// Adds the opening reference of a block just taken from the pool.
inline void addOpeningReference(HandleBlock *block) {
    qos::InterlockedIncrement(refCountOf(block));
}

// Runs call(block) on a tested and pinned block, or returns 6.
template <typename Call> QELVA_HOT QelvaResult withPinnedHandle(QelvaHandle handle, Call &&call) {
    HandleBlock *block = testHandle(handle);
    if (!block || !pinBlock(block))
        return QELVA_INVALID_HANDLE;
    QelvaResult result = call(block);
    unpinBlock(block);
    return result;
}

} // namespace qelva
