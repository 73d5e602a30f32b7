// The Windows transport of one net: a lock word of its own in the segment as
// the bus lock, taken with interlocked operations alone unless it is held (a
// named semaphore then wakes its sleeping waiters; a holder that died is
// taken over), a named semaphore per shared word for wake-ups, the
// performance counter as the shared clock, and processes told apart by id
// and creation time.
#pragma once

#include "net_transport.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <windows.h>

namespace qelva::virtual_bus {

// The bus lock in the segment's lock area.
struct BusLockRecord {
    std::atomic<uint32_t> word; // 0: free; else the holder thread's id
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> acquisitions; // changes at every take, so that a waiter sees progress
    std::atomic<uint32_t> holderTicket; // the thread the holder fields are of
    std::atomic<uint64_t> holderProcess;
    std::atomic<uint64_t> holderStarted;
};
static_assert(sizeof(BusLockRecord) <= LOCK_AREA_SIZE, "the bus lock fits its area");

class PlatformTransport final : public NetTransport {
  public:
    PlatformTransport(Segment &segment, HANDLE mapping, HANDLE lockWaiters, HANDLE *words)
        : segment_(segment), mapping_(mapping), lockWaiters_(lockWaiters) {
        for (uint32_t k = 0; k <= ACTIVITY_WORD; ++k)
            words_[k] = words[k];
    }
    ~PlatformTransport() override {
        for (HANDLE word : words_)
            CloseHandle(word);
        CloseHandle(lockWaiters_);
        CloseHandle(mapping_);
    }

    Locked lock(int64_t deadlineNs, int64_t waitLimitNs) override;
    void unlock() override;
    bool stillHeld() override;
    HeldCheck heldCheck() override;
    void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) override;
    void wake(WaitWord &word, uint32_t which) override;
    int64_t nowNs() override;
    OwnerIdentity self() override;
    bool alive(uint32_t port, const OwnerIdentity &owner) override;

  private:
    BusLockRecord &record();
    void noteHolder(uint32_t ticket);

    Segment &segment_;
    HANDLE mapping_;
    HANDLE lockWaiters_; // a token wakes one sleeping waiter of the bus lock
    HANDLE words_[ACTIVITY_WORD + 1];
};

} // namespace qelva::virtual_bus
