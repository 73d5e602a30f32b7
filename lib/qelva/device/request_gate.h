// The gate between a device handle's requests and its close.
//
// A request passes the gate only while it hands itself to the driver (one
// DeviceIoControl call, which returns as soon as the request is queued).
// Close shuts the gate, waits for the requests passing it at that moment,
// and only then closes the device object. So no request is ever issued on a
// device handle value after close has run for it, while requests already
// waiting in the driver are still released at once by the close.
//
// The common path costs no locked instruction: a thread that has a context
// announces the block it is passing in a slot of its own, with plain stores
// and a compiler barrier, and close makes every thread's stores visible with
// the platform's process-wide barrier before it looks at the slots
// (an asymmetric Dekker handshake). Requests of threads without a slot count
// themselves in the block's gate word instead.
#pragma once

#include "handles/handle_pool.h"
#include "os.h"
#include "qelva.h"

#include <atomic>

namespace qelva {

constexpr uint32_t gateShut = 0x80000000u;

// One slot per thread with a context, on a cache line of its own; found by
// the address of the context, which is the thread's for its whole life.
struct alignas(64) PassingSlot {
    std::atomic<const qelva::os::OVERLAPPED *> owner;
    std::atomic<const HandleBlock *> passing;
};
constexpr uint32_t passingSlotCount = 1024; // a power of two
extern PassingSlot passingSlots[passingSlotCount];

inline uint32_t passingSlotHome(const qelva::os::OVERLAPPED *context) {
    auto bits = reinterpret_cast<uintptr_t>(context);
    return uint32_t((bits >> 4) ^ (bits >> 14)) & (passingSlotCount - 1);
}

// The thread's slot, searched from the context's home on: its own slot, or
// null at the first slot that was never owned.
PassingSlot *passingSlotFrom(const qelva::os::OVERLAPPED *context);

// The thread's slot, or null when it has none. Most threads own their home
// slot, which is looked at here; the search beyond it runs out of line.
inline PassingSlot *passingSlotOf(const qelva::os::OVERLAPPED *context) {
    if (!context)
        return nullptr;
    PassingSlot &home = passingSlots[passingSlotHome(context)];
    if (__builtin_expect(home.owner.load(std::memory_order_acquire) == context, 1))
        return &home;
    return passingSlotFrom(context);
}

// Gives the thread whose context this is a slot of its own, when one is free.
void claimPassingSlot(const qelva::os::OVERLAPPED *context);
// Gives the slot back; the thread is ending.
void releasePassingSlot(const qelva::os::OVERLAPPED *context);

// A request of a thread with a slot passes the gate while this lives: the
// slot names the block, and the gate was open once it did (gateOpen).
// Leaving clears the slot, also for a request that was not admitted.
class ThreadGatePass {
  public:
    ThreadGatePass(PassingSlot &slot, const HandleBlock *block) : slot_(slot) {
        slot_.passing.store(block, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~ThreadGatePass() { slot_.passing.store(nullptr, std::memory_order_release); }
    ThreadGatePass(const ThreadGatePass &) = delete;
    ThreadGatePass &operator=(const ThreadGatePass &) = delete;

  private:
    PassingSlot &slot_;
};

// Whether a thread that has published the block in its slot may go on.
inline bool gateOpen(const HandleBlock *block) {
    return (backendWordOf(block).load(std::memory_order_relaxed) & gateShut) == 0;
}

// The same for a request of a thread without a slot: it counts itself in the
// block's gate word.
class CountedGatePass {
  public:
    explicit CountedGatePass(const HandleBlock *block) : word_(backendWordOf(block)) {
        admitted_ = (word_.fetch_add(1, std::memory_order_acq_rel) & gateShut) == 0;
    }
    ~CountedGatePass() { word_.fetch_sub(1, std::memory_order_release); }
    CountedGatePass(const CountedGatePass &) = delete;
    CountedGatePass &operator=(const CountedGatePass &) = delete;
    bool admitted() const { return admitted_; }

  private:
    std::atomic<uint32_t> &word_;
    bool admitted_;
};

// Shuts the gate and returns once no request is passing it.
void shutRequestGate(const HandleBlock *block);

} // namespace qelva
