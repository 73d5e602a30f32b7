// The device backend's status operation: one status request whose 40-byte
// reply is converted field by field into the caller's 28-byte record.
#include "device/device_operations.h"
#include "device/request_channel.h"

#include <cstring>

namespace qelva {
namespace {

constexpr qos::DWORD statusControlCode = 0x80002200;

void convertStatusReply(const DriverStatusReply &reply, StatusRecord *status) {
    status->replyWordA = reply.replyWordA;
    status->replyWordB = reply.replyWordB;
    status->driverVersion = reply.driverVersion;
    status->replyComposite = uint32_t(reply.compositeLow) | (uint32_t(reply.compositeHigh) << 24);
    std::memcpy(status->replyBytes, reply.replyBytes, sizeof status->replyBytes);
    status->replyWordC = reply.replyWordC;
}

} // namespace

QelvaResult QELVA_CDECL deviceStatus(HandleBlock *block, StatusRecord *status) {
    qos::OVERLAPPED *context;
    QelvaResult made = getThreadIoContext(&context);
    if (made != QELVA_SUCCESS)
        return made;
    DriverStatusReply reply;
    std::memset(&reply, 0, sizeof reply);
    reply.request4 = 4;
    RequestOutcome outcome = issueRequest(block, statusControlCode, &reply, sizeof reply, &reply,
                                          sizeof reply, context, false);
    if (!outcome.succeeded)
        return translateDriverError();
    convertStatusReply(reply, status);
    return QELVA_SUCCESS;
}

} // namespace qelva
