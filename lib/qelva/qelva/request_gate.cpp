#include "request_gate.h"

#include "handle_pool.h"

#include <thread>

namespace qelva {

constexpr uint32_t gateShut = 0x80000000u;

// One slot per thread with a context, on a cache line of its own; found by
// the address of the context, which is the thread's for its whole life.
struct alignas(64) PassingSlot {
    std::atomic<const qos::OVERLAPPED *> owner;
    std::atomic<const HandleBlock *> passing;
};

namespace {

constexpr uint32_t slotCount = 1024; // a power of two
PassingSlot slots[slotCount];

uint32_t homeOf(const qos::OVERLAPPED *context) {
    auto bits = reinterpret_cast<uintptr_t>(context);
    return uint32_t((bits >> 4) ^ (bits >> 14)) & (slotCount - 1);
}

// The thread's slot: probes from the context's home until its own slot or
// the first slot that was never owned; null when it has none.
PassingSlot *slotOf(const qos::OVERLAPPED *context) {
    if (!context)
        return nullptr;
    uint32_t home = homeOf(context);
    for (uint32_t probe = 0; probe < slotCount; ++probe) {
        PassingSlot &slot = slots[(home + probe) & (slotCount - 1)];
        const qos::OVERLAPPED *owner = slot.owner.load(std::memory_order_acquire);
        if (owner == context)
            return &slot;
        if (!owner)
            return nullptr;
    }
    return nullptr;
}

// A slot given back keeps this mark, so that the probes of other threads
// still go past it, until another thread claims it.
const qos::OVERLAPPED *const releasedMark = reinterpret_cast<const qos::OVERLAPPED *>(uintptr_t(1));

} // namespace

// Takes the first slot from the context's home that is free or was given
// back. Slots never become empty again, so every probe from a home still
// reaches the slots claimed beyond it.
void claimPassingSlot(const qos::OVERLAPPED *context) {
    uint32_t home = homeOf(context);
    for (uint32_t probe = 0; probe < slotCount; ++probe) {
        PassingSlot &slot = slots[(home + probe) & (slotCount - 1)];
        const qos::OVERLAPPED *owner = slot.owner.load(std::memory_order_relaxed);
        if (owner && owner != releasedMark)
            continue;
        if (slot.owner.compare_exchange_strong(owner, context, std::memory_order_acq_rel))
            return;
    }
    // No free slot: this thread's requests count themselves in the gate word.
}

void releasePassingSlot(const qos::OVERLAPPED *context) {
    if (PassingSlot *slot = slotOf(context))
        slot->owner.store(releasedMark, std::memory_order_release);
}

RequestGatePass::RequestGatePass(const HandleBlock *block, const qos::OVERLAPPED *context)
    : block_(block), slot_(slotOf(context)), admitted_(false) {
    std::atomic<uint32_t> &word = backendWordOf(block);
    if (slot_) {
        slot_->passing.store(block, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        admitted_ = (word.load(std::memory_order_relaxed) & gateShut) == 0;
        if (!admitted_)
            slot_->passing.store(nullptr, std::memory_order_release);
        return;
    }
    admitted_ = (word.fetch_add(1, std::memory_order_acq_rel) & gateShut) == 0;
    if (!admitted_)
        word.fetch_sub(1, std::memory_order_release);
}

RequestGatePass::~RequestGatePass() {
    if (!admitted_)
        return;
    if (slot_)
        slot_->passing.store(nullptr, std::memory_order_release);
    else
        backendWordOf(block_).fetch_sub(1, std::memory_order_release);
}

void shutRequestGate(const HandleBlock *block) {
    std::atomic<uint32_t> &word = backendWordOf(block);
    word.fetch_or(gateShut, std::memory_order_seq_cst);
    // Every thread has now either published the block it is passing or will
    // see the gate shut.
    qos::FlushProcessWriteBuffers();
    for (PassingSlot &slot : slots)
        while (slot.passing.load(std::memory_order_acquire) == block)
            std::this_thread::yield();
    while ((word.load(std::memory_order_acquire) & ~gateShut) != 0)
        std::this_thread::yield();
}

} // namespace qelva
