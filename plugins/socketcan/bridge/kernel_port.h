// One of the kernel's CAN interfaces as the bridge sees it: records in, records
// out (frames and controller events, in the X format). On Linux a raw
// socket, with the plug-in's conversions; elsewhere there is none.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qelva::socketcan {

class KernelPort {
  public:
    virtual ~KernelPort() = default;
    // Opens the interface; "" or why not.
    virtual std::string open(const std::string &interface) = 0;
    // Waits up to timeoutMs for records and takes up to n: the count, or -1
    // when the interface failed (why() says why).
    virtual int receive(FrameRecordX *records, int n, int timeoutMs) = 0;
    // Sends up to n records, waiting up to timeoutMs while the interface's
    // queue is full: the count sent; less than n with why() when refused.
    virtual int send(const FrameRecordX *records, int n, uint32_t timeoutMs) = 0;
    // Frames the kernel dropped for the port's full receive queue so far.
    virtual uint64_t drops() = 0;
    // Records that no frame can carry on this interface, skipped so far.
    virtual uint64_t skipped() = 0;
    virtual std::string why() const = 0;
};

std::unique_ptr<KernelPort> makeKernelPort();

} // namespace qelva::socketcan
