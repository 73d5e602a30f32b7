// The fields of a handle block that a call on a stale handle value may read
// while the block's new opening writes them: the table and the device
// object. Both are read and written whole, as atomic words (plain moves on
// the targets we build for).
#pragma once

#include "qelva.h"

namespace qelva {

// The block's table. Set before the block carries the signature and replaced
// whole by a plug-in that takes the block, so every read sees a complete table.
inline const BackendOps *opsOf(const HandleBlock *block) {
    return __atomic_load_n(&block->ops, __ATOMIC_ACQUIRE);
}

inline void setOps(HandleBlock *block, const BackendOps *ops) {
    __atomic_store_n(&block->ops, ops, __ATOMIC_RELEASE);
}

inline void *deviceHandleOf(const HandleBlock *block) {
    return __atomic_load_n(&block->deviceHandle, __ATOMIC_RELAXED);
}

inline void setDeviceHandle(HandleBlock *block, void *deviceHandle) {
    __atomic_store_n(&block->deviceHandle, deviceHandle, __ATOMIC_RELAXED);
}

} // namespace qelva
