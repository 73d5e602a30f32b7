// The bus core over a segment in this process's memory, with a clock the
// test sets: waiting moves the clock to the deadline, as if the time had passed.
#pragma once

#include "bus.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace virtual_test {

class MemoryTransport final : public qvirtual::NetTransport {
  public:
    int64_t now = 1000000000; // 1 s: a timestamp of 0 would mean none
    bool holderDied = false;  // the next lock reports that the last holder died

    Locked lock(int64_t, int64_t) override {
        lock_.lock();
        if (holderDied) {
            holderDied = false;
            return Locked::HOLDER_DIED;
        }
        return Locked::HELD;
    }
    void unlock() override { lock_.unlock(); }
    void wait(qvirtual::WaitWord &, uint32_t, uint32_t, int64_t deadlineNs) override {
        if (deadlineNs != qvirtual::NEVER && deadlineNs > now)
            now = deadlineNs;
        if (waitHook)
            waitHook();
    }
    std::function<void()> waitHook; // what other senders do while one waits
    void wake(qvirtual::WaitWord &, uint32_t) override {}
    int64_t nowNs() override { return now; }
    qvirtual::OwnerIdentity self() override { return {1, 1, 1}; }
    // Owners other than this process (1) are alive unless listed dead.
    bool alive(uint32_t, const qvirtual::OwnerIdentity &owner) override {
        return owner.process != deadProcess;
    }
    uint64_t deadProcess = 0;

  private:
    std::mutex lock_;
};

// A segment and its bus, zero-filled and set up as a creator does.
struct MemoryBus {
    MemoryBus()
        : memory(static_cast<qvirtual::Segment *>(std::aligned_alloc(64, qvirtual::SEGMENT_SIZE))) {
        std::memset(static_cast<void *>(memory.get()), 0, qvirtual::SEGMENT_SIZE);
        qvirtual::initialiseSegment(*memory);
        bus = std::make_unique<qvirtual::Bus>(*memory, transport);
    }
    struct Free {
        void operator()(qvirtual::Segment *segment) const { std::free(segment); }
    };
    std::unique_ptr<qvirtual::Segment, Free> memory;
    MemoryTransport transport;
    std::unique_ptr<qvirtual::Bus> bus;
};

} // namespace virtual_test
