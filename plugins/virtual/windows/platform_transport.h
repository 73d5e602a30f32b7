// The Windows transport of one net: a named mutex as the bus lock (a holder
// that died leaves it abandoned, which the next owner is told), a named
// semaphore per shared word for wake-ups, the performance counter as the
// shared clock, and processes told apart by id and creation time.
#pragma once

#include "net_transport.h"

#include <string>
#include <windows.h>

namespace qvirtual {

class PlatformTransport final : public NetTransport {
  public:
    PlatformTransport(Segment &segment, HANDLE mapping, HANDLE lock, HANDLE *words)
        : segment_(segment), mapping_(mapping), lock_(lock) {
        for (uint32_t k = 0; k <= ACTIVITY_WORD; ++k)
            words_[k] = words[k];
    }
    ~PlatformTransport() override {
        for (HANDLE word : words_)
            CloseHandle(word);
        CloseHandle(lock_);
        CloseHandle(mapping_);
    }

    Locked lock(int64_t deadlineNs) override;
    void unlock() override;
    void wait(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) override;
    void wake(WaitWord &word, uint32_t which) override;
    int64_t nowNs() override;
    OwnerIdentity self() override;
    bool alive(uint32_t port, const OwnerIdentity &owner) override;

  private:
    Segment &segment_;
    HANDLE mapping_;
    HANDLE lock_;
    HANDLE words_[ACTIVITY_WORD + 1];
};

} // namespace qvirtual
