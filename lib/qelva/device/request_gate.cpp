#include "device/request_gate.h"

#include <thread>

namespace qelva {

QOS_SPARSE_ZEROED PassingSlot passingSlots[passingSlotCount];

namespace {

// A slot given back keeps this mark, so that the probes of other threads
// still go past it, until another thread claims it.
const qelva::os::OVERLAPPED *const releasedMark =
    reinterpret_cast<const qelva::os::OVERLAPPED *>(uintptr_t(1));

} // namespace

PassingSlot *passingSlotFrom(const qelva::os::OVERLAPPED *context) {
    uint32_t home = passingSlotHome(context);
    for (uint32_t probe = 0; probe < passingSlotCount; ++probe) {
        PassingSlot &slot = passingSlots[(home + probe) & (passingSlotCount - 1)];
        const qelva::os::OVERLAPPED *owner = slot.owner.load(std::memory_order_acquire);
        if (owner == context)
            return &slot;
        if (!owner)
            return nullptr;
    }
    return nullptr;
}

// Takes the first slot from the context's home that is free or was given
// back. Slots never become empty again, so every probe from a home still
// reaches the slots claimed beyond it.
//
// Without the platform's process-wide barrier (systems before Vista) no
// thread gets a slot: every request then counts itself in the gate word,
// which needs no barrier.
void claimPassingSlot(const qelva::os::OVERLAPPED *context) {
    if (!qelva::os::processBarrierAvailable())
        return;
    uint32_t home = passingSlotHome(context);
    for (uint32_t probe = 0; probe < passingSlotCount; ++probe) {
        PassingSlot &slot = passingSlots[(home + probe) & (passingSlotCount - 1)];
        const qelva::os::OVERLAPPED *owner = slot.owner.load(std::memory_order_relaxed);
        if (owner && owner != releasedMark)
            continue;
        if (slot.owner.compare_exchange_strong(owner, context, std::memory_order_acq_rel))
            return;
    }
    // No free slot: this thread's requests count themselves in the gate word.
}

void releasePassingSlot(const qelva::os::OVERLAPPED *context) {
    if (PassingSlot *slot = passingSlotOf(context))
        slot->owner.store(releasedMark, std::memory_order_release);
}

void shutRequestGate(const HandleBlock *block) {
    std::atomic<uint32_t> &word = backendWordOf(block);
    word.fetch_or(gateShut, std::memory_order_seq_cst);
    // Every thread has now either published the block it is passing or will
    // see the gate shut.
    qelva::os::FlushProcessWriteBuffers();
    for (PassingSlot &slot : passingSlots)
        while (slot.passing.load(std::memory_order_acquire) == block)
            std::this_thread::yield();
    while ((word.load(std::memory_order_acquire) & ~gateShut) != 0)
        std::this_thread::yield();
}

} // namespace qelva
