// The gate between a device handle's requests and its close.
//
// A request passes the gate only while it hands itself to the driver; close
// shuts the gate, waits for the requests that are passing it at that moment
// (each a single DeviceIoControl call, which returns as soon as the request
// is queued) and only then closes the device object. So no request is ever
// issued on a device handle value after close has run for it, and requests
// already waiting in the driver are still released at once by the close.
// Requests never wait for one another.
#pragma once

#include "handle_pool.h"

#include <atomic>
#include <thread>

namespace qelva {

constexpr uint32_t deviceGateShut = 0x80000000u;

class DeviceGatePass {
  public:
    explicit DeviceGatePass(const HandleBlock *block) : word_(backendWordOf(block)) {
        admitted_ = (word_.fetch_add(1, std::memory_order_acquire) & deviceGateShut) == 0;
        if (!admitted_)
            word_.fetch_sub(1, std::memory_order_release);
    }
    ~DeviceGatePass() {
        if (admitted_)
            word_.fetch_sub(1, std::memory_order_release);
    }
    DeviceGatePass(const DeviceGatePass &) = delete;
    DeviceGatePass &operator=(const DeviceGatePass &) = delete;
    bool admitted() const { return admitted_; }

  private:
    std::atomic<uint32_t> &word_;
    bool admitted_;
};

// Shuts the gate and returns once no request is passing it.
inline void shutDeviceGate(const HandleBlock *block) {
    std::atomic<uint32_t> &word = backendWordOf(block);
    uint32_t seen = word.fetch_or(deviceGateShut, std::memory_order_acq_rel);
    while ((seen & ~deviceGateShut) != 0) {
        std::this_thread::yield();
        seen = word.load(std::memory_order_acquire);
    }
}

} // namespace qelva
