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

#include "os.h"
#include "qelva.h"

#include <atomic>

namespace qelva {

struct PassingSlot;

// Gives the thread whose context this is a slot of its own, when one is free.
void claimPassingSlot(const qos::OVERLAPPED *context);
// Gives the slot back; the thread is ending.
void releasePassingSlot(const qos::OVERLAPPED *context);

class RequestGatePass {
  public:
    // context: the calling thread's context, or null when it has none.
    RequestGatePass(const HandleBlock *block, const qos::OVERLAPPED *context);
    ~RequestGatePass();
    RequestGatePass(const RequestGatePass &) = delete;
    RequestGatePass &operator=(const RequestGatePass &) = delete;
    bool admitted() const { return admitted_; }

  private:
    const HandleBlock *block_;
    PassingSlot *slot_;
    bool admitted_;
};

// Shuts the gate and returns once no request is passing it.
void shutRequestGate(const HandleBlock *block);

} // namespace qelva
