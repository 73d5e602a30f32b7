// The Linux transport of one net: a robust process-shared mutex in the
// segment as the bus lock, futexes on the shared words, CLOCK_MONOTONIC as
// the shared clock, and processes told apart by id and start time.
#pragma once

#include "net_transport.h"

namespace qvirtual {

class PlatformTransport final : public NetTransport {
  public:
    explicit PlatformTransport(Segment &segment) : segment_(segment) {}
    static bool initialiseLock(Segment &segment);

    Locked lock() override;
    void unlock() override;
    void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) override;
    void wake(WaitWord &word, uint32_t which) override;
    int64_t nowNs() override;
    OwnerIdentity self() override;
    bool alive(const OwnerIdentity &owner) override;

  private:
    Segment &segment_;
};

} // namespace qvirtual
