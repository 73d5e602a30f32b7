// The device backend's status operation: one status request whose 40-byte
// reply is converted field by field into the caller's 28-byte record.
#include "device/device_operations.h"
#include "device/request_channel.h"

#include <cstddef>
#include <cstring>

namespace qelva {
namespace {

constexpr qelva::os::DWORD statusControlCode = 0x80002200;

// The reply is read where the driver's copy put it, in loads that each stay
// within one 16-byte piece of the reply: a load that straddles two stores of
// the copy (or of a local copy of it) waits until both have retired.
static_assert(offsetof(DriverStatusReply, driverVersion) == 8 &&
                  offsetof(DriverStatusReply, replyWordB) == 10 &&
                  offsetof(DriverStatusReply, replyWordA) == 12 &&
                  offsetof(DriverStatusReply, compositeLow) == 14 &&
                  offsetof(DriverStatusReply, replyBytes) == 16 &&
                  offsetof(DriverStatusReply, replyWordC) == 30 &&
                  offsetof(DriverStatusReply, compositeHigh) == 32 &&
                  sizeof(DriverStatusReply) == 40,
              "the reply's layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fields are read out of a little-endian word");

void convertStatusReply(const DriverStatusReply &reply, StatusRecord *status) {
    uint64_t words; // reply offsets 8 to 15
    std::memcpy(&words, &reply.driverVersion, sizeof words);
    status->driverVersion = uint16_t(words);
    status->replyWordB = uint16_t(words >> 16);
    status->replyWordA = uint16_t(words >> 32);
    status->replyComposite = uint32_t(words >> 48) | uint32_t(reply.compositeHigh) << 24;
    std::memcpy(status->replyBytes, reply.replyBytes, sizeof status->replyBytes);
    status->replyWordC = reply.replyWordC;
}

} // namespace

QelvaResult QELVA_CDECL deviceStatus(HandleBlock *block, StatusRecord *status) {
    qelva::os::OVERLAPPED *context;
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
