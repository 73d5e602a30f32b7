// What the bus logic needs of the platform for one mapped net: the bus lock
// (robust: a holder that died, or that stopped and does not return, is
// reported, not waited for; every wait for it bounded), waiting on and
// waking shared words across processes, the shared clock, and telling whether
// a port's owning process still lives. posix/ and windows/ implement it over
// the system's calls; tests implement it in memory with a clock they control.
#pragma once

#include "layout.h"

#include <atomic>
#include <cstdint>

namespace qelva::virtual_bus {

constexpr int64_t NEVER = INT64_MAX;

// Which shared word a wait or wake is about: a port's receive word, or the
// bus's activity word.
constexpr uint32_t ACTIVITY_WORD = MAX_PORTS;

class NetTransport {
  public:
    virtual ~NetTransport() = default;

    // HOLDER_DIED: the lock was taken from a holder that died or stalled;
    // what it left half done is for the new holder to finish. TIMED_OUT:
    // deadlineNs (shared clock; NEVER: none), or waitLimitNs after the wait
    // began, passed with a live holder.
    enum class Locked { HELD, HOLDER_DIED, TIMED_OUT, FAILED };
    virtual Locked lock(int64_t deadlineNs, int64_t waitLimitNs) = 0;
    virtual void unlock() = 0;
    // Whether the caller still holds the lock: false once another process
    // took it over from this one while this one was stopped.
    virtual bool stillHeld() { return true; }
    // The same as a word to look at in a loop: held while *word == ticket
    // (no word: always).
    struct HeldCheck {
        const std::atomic<uint32_t> *word = nullptr;
        uint32_t ticket = 0;
        bool held() const {
            return word == nullptr || word->load(std::memory_order_relaxed) == ticket;
        }
    };
    virtual HeldCheck heldCheck() { return HeldCheck{}; }

    // Waits until word.value differs from expected, a wake, or the deadline
    // of the shared clock (NEVER: no deadline); may return early.
    virtual void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) = 0;
    // Wakes every waiter of the word (its value has already changed).
    virtual void wake(WaitWord &word, uint32_t which) = 0;

    // The shared monotonic clock in nanoseconds; never 0.
    virtual int64_t nowNs() = 0;

    // This process, and whether a port's owner still runs (a stopped owner
    // does; one in another process namespace is told too where the platform can).
    virtual OwnerIdentity self() = 0;
    virtual bool alive(uint32_t port, const OwnerIdentity &owner) = 0;
    // This process takes or gives up a port (under the bus lock), so that
    // others can tell it lives; false when the platform cannot mark it.
    virtual bool portTaken(uint32_t) { return true; }
    virtual void portGivenUp(uint32_t) {}
};

} // namespace qelva::virtual_bus
