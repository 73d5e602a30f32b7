// The bus core over a segment in this process's memory, with a clock the
// test sets: waiting moves the clock to the deadline, as if the time had passed.
#pragma once

#include "bus.h"
#include "commands.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace qelva::test {

class MemoryTransport final : public qelva::virtual_bus::NetTransport {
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
    void wait(qelva::virtual_bus::WaitWord &, uint32_t, uint32_t, int64_t deadlineNs) override {
        if (deadlineNs != qelva::virtual_bus::NEVER && deadlineNs > now)
            now = deadlineNs;
        if (waitHook)
            waitHook();
    }
    std::function<void()> waitHook; // what other senders do while one waits
    void wake(qelva::virtual_bus::WaitWord &, uint32_t) override {}
    int64_t nowNs() override { return now; }
    qelva::virtual_bus::OwnerIdentity self() override { return {1, 1, 1}; }
    // Owners other than this process (1) are alive unless listed dead.
    bool alive(uint32_t, const qelva::virtual_bus::OwnerIdentity &owner) override {
        return owner.process != deadProcess;
    }
    uint64_t deadProcess = 0;

  private:
    std::mutex lock_;
};

// A segment and its bus, zero-filled and set up as a creator does.
struct MemoryBus {
    MemoryBus()
        : memory(static_cast<qelva::virtual_bus::Segment *>(
              std::aligned_alloc(64, qelva::virtual_bus::SEGMENT_SIZE))) {
        std::memset(static_cast<void *>(memory.get()), 0, qelva::virtual_bus::SEGMENT_SIZE);
        qelva::virtual_bus::initialiseSegment(*memory);
        bus = std::make_unique<qelva::virtual_bus::Bus>(*memory, transport);
    }
    struct Free {
        void operator()(qelva::virtual_bus::Segment *segment) const { std::free(segment); }
    };
    std::unique_ptr<qelva::virtual_bus::Segment, Free> memory;
    MemoryTransport transport;
    std::unique_ptr<qelva::virtual_bus::Bus> bus;
};

// A filter command on a port as the plug-in runs it: the library's pair
// record (QELVA_CMD_ID_ADD_DELETE or QELVA_CMD_ID_REGION), decoded by the kit.
inline QelvaResult filterCommand(qelva::virtual_bus::Bus &bus, qelva::virtual_bus::PortRef port,
                                 uint32_t command, uint32_t (&pair)[2]) {
    return qelva::kit::runCommand(
        command, pair,
        [&](bool remove, uint32_t first, uint32_t last) {
            return bus.changeFilter(port, remove, first, last);
        },
        [](uint32_t, void *) { return QELVA_NOT_SUPPORTED; });
}

} // namespace qelva::test
