// The Linux transport of one net: a lock word of its own in the segment as
// the bus lock (a holder that died, or that stays stopped, is taken over),
// futexes on the shared words, CLOCK_MONOTONIC as the shared clock, and a
// lock on one byte of the segment's file per open port, which the kernel
// lets go when the owner dies, in whatever process namespace it runs.
#pragma once

#include "net_transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qelva::virtual_bus {

// The bus lock in the segment's lock area.
struct BusLockRecord {
    std::atomic<uint32_t> word; // 0: free; else the holder thread's ticket
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> acquisitions; // changes at every take, so that a waiter sees progress
    std::atomic<uint32_t> holderTicket; // the ticket the holder fields are of
    std::atomic<uint64_t> holderProcess;
    std::atomic<uint64_t> holderStarted;
    std::atomic<uint64_t> holderNamespace;
};
static_assert(sizeof(BusLockRecord) <= LOCK_AREA_SIZE, "the bus lock fits its area");
static_assert(offsetof(BusLockRecord, word) == 0, "BusLockRecord.word");
static_assert(offsetof(BusLockRecord, holderProcess) == 16, "BusLockRecord.holderProcess");

// Where the lock of port k lies in the segment's file (beyond its end).
constexpr int64_t PORT_LOCK_OFFSET = 0x40000000;

class PlatformTransport final : public NetTransport {
  public:
    PlatformTransport(Segment &segment, int fd) : segment_(segment), fd_(fd) {}
    ~PlatformTransport() override;
    static bool initialiseLock(Segment &segment);

    Locked lock(int64_t deadlineNs, int64_t waitLimitNs) override;
    void unlock() override;
    bool stillHeld() override;
    HeldCheck heldCheck() override;
    void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) override;
    void wake(WaitWord &word, uint32_t which) override;
    int64_t nowNs() override;
    OwnerIdentity self() override;
    bool alive(uint32_t port, const OwnerIdentity &owner) override;
    bool portTaken(uint32_t port) override;
    void portGivenUp(uint32_t port) override;

  private:
    BusLockRecord &record();
    bool takeOver(uint32_t seen);
    void noteHolder(uint32_t ticket);

    Segment &segment_;
    int fd_;
};

} // namespace qelva::virtual_bus
