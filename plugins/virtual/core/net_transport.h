// What the bus logic needs of the platform for one mapped net: the bus lock
// (robust: a holder that died is reported, not waited for), waiting on and
// waking shared words across processes, the shared clock, and telling whether
// a port's owning process still lives. posix/ and windows/ implement it over
// the system's calls; tests implement it in memory with a clock they control.
#pragma once

#include "layout.h"

#include <cstdint>

namespace qvirtual {

constexpr int64_t NEVER = INT64_MAX;

// Which shared word a wait or wake is about: a port's receive word, or the
// bus's activity word.
constexpr uint32_t ACTIVITY_WORD = MAX_PORTS;

class NetTransport {
  public:
    virtual ~NetTransport() = default;

    enum class Locked { HELD, HOLDER_DIED, FAILED };
    virtual Locked lock() = 0;
    virtual void unlock() = 0;

    // Waits until word.value differs from expected, a wake, or the deadline
    // of the shared clock (NEVER: no deadline); may return early.
    virtual void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) = 0;
    // Wakes every waiter of the word (its value has already changed).
    virtual void wake(WaitWord &word, uint32_t which) = 0;

    // The shared monotonic clock in nanoseconds; never 0.
    virtual int64_t nowNs() = 0;

    // This process, and whether a port's owner still runs.
    virtual OwnerIdentity self() = 0;
    virtual bool alive(const OwnerIdentity &owner) = 0;
};

} // namespace qvirtual
