// Thread-local storage slots. A slot's generation changes when it is freed,
// so that values stored under an earlier allocation read as null, as Windows
// clears a freed slot in every thread.
#include "fault_injection.h"
#include "thread_state.h"

#include <atomic>
#include <mutex>
#include <new>

namespace qelva::emu {
namespace {

// The array has static storage, so each slot starts out free with generation 0.
struct SlotState {
    std::atomic<bool> allocated;
    std::atomic<uint32_t> generation;
};

// Serialises TlsAlloc and TlsFree; reading and storing values take no lock.
std::mutex allocationLock;
QOS_SPARSE_ZEROED SlotState slots[kTlsSlots];

// The range check comes first, so a bad index never reaches the array. The acquire load pairs with
// the release stores below.
bool isAllocated(qelva::os::DWORD index) {
    return index < kTlsSlots && slots[index].allocated.load(std::memory_order_acquire);
}

} // namespace
} // namespace qelva::emu

namespace qelva::os {

DWORD TlsAlloc() {
    if (qelva::emu::injectedFailure(qelva::emu::Call::TlsAlloc))
        return TLS_OUT_OF_INDEXES;
    std::lock_guard<std::mutex> hold(qelva::emu::allocationLock);
    for (DWORD index = 0; index < qelva::emu::kTlsSlots; ++index) {
        qelva::emu::SlotState &slot = qelva::emu::slots[index];
        if (!slot.allocated.load(std::memory_order_relaxed)) {
            // Raised before the slot is published, so a thread that sees it allocated also sees
            // the new generation. The first allocation gets 1, which no zeroed TlsValue entry
            // matches.
            slot.generation.fetch_add(1, std::memory_order_relaxed);
            slot.allocated.store(true, std::memory_order_release);
            return index;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::TlsFree))
        return FALSE;
    std::lock_guard<std::mutex> hold(qelva::emu::allocationLock);
    if (!qelva::emu::isAllocated(index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Other threads' entries cannot be reached from here, so they are made stale instead: a value
    // stored under generation 1 no longer matches after the free makes it 2 and the next
    // allocation 3.
    qelva::emu::slots[index].generation.fetch_add(1, std::memory_order_relaxed);
    qelva::emu::slots[index].allocated.store(false, std::memory_order_release);
    return TRUE;
}

void *TlsGetValue(DWORD index) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::TlsGetValue))
        return nullptr;
    qelva::emu::ThreadState &thread = qelva::emu::currentThread();
    if (!qelva::emu::isAllocated(index)) {
        thread.lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Success also sets the last error, so that a caller can tell a stored null from a failure.
    thread.lastError = ERROR_SUCCESS;
    if (thread.tlsValues == nullptr)
        return nullptr;
    const qelva::emu::TlsValue &entry = thread.tlsValues[index];
    uint32_t generation = qelva::emu::slots[index].generation.load(std::memory_order_relaxed);
    return entry.generation == generation ? entry.value : nullptr;
}

BOOL TlsSetValue(DWORD index, void *value) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::TlsSetValue))
        return FALSE;
    qelva::emu::ThreadState &thread = qelva::emu::currentThread();
    if (!qelva::emu::isAllocated(index)) {
        thread.lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (thread.tlsValues == nullptr) {
        // The parentheses zero the entries, so slots this thread has not set read as null.
        thread.tlsValues = new (std::nothrow) qelva::emu::TlsValue[qelva::emu::kTlsSlots]();
        if (thread.tlsValues == nullptr) {
            thread.lastError = ERROR_NOT_ENOUGH_MEMORY;
            return FALSE;
        }
    }
    // The generation is stored with the value for TlsGetValue to compare.
    thread.tlsValues[index] = {value,
                               qelva::emu::slots[index].generation.load(std::memory_order_relaxed)};
    return TRUE;
}

} // namespace qelva::os
