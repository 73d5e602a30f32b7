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
// the copy (or of a local copy of it) waits until both have retired. The
// record is written in as few stores as its fields allow: the words at 0 and
// 2 together, and reply bytes 16 to 31 (the 14 bytes and the last word) in
// one block at 12, where they lie in the same order.
static_assert(offsetof(DriverStatusReply, driverVersion) == 8 &&
                  offsetof(DriverStatusReply, replyWordB) == 10 &&
                  offsetof(DriverStatusReply, replyWordA) == 12 &&
                  offsetof(DriverStatusReply, compositeLow) == 14 &&
                  offsetof(DriverStatusReply, replyBytes) == 16 &&
                  offsetof(DriverStatusReply, replyWordC) == 30 &&
                  offsetof(DriverStatusReply, compositeHigh) == 32 &&
                  sizeof(DriverStatusReply) == 40,
              "the reply's layout");
static_assert(offsetof(StatusRecord, replyWordA) == 0 && offsetof(StatusRecord, replyWordB) == 2 &&
                  offsetof(StatusRecord, driverVersion) == 4 &&
                  offsetof(StatusRecord, libraryVersion) == 6 &&
                  offsetof(StatusRecord, replyComposite) == 8 &&
                  offsetof(StatusRecord, replyBytes) == 12 &&
                  offsetof(StatusRecord, replyWordC) == 26 && sizeof(StatusRecord) == 28,
              "the record's layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fields are read out of a little-endian word");

void convertStatusReply(const DriverStatusReply &reply, StatusRecord *status) {
    auto *record = reinterpret_cast<unsigned char *>(status);
    uint64_t words; // reply offsets 8 to 15
    std::memcpy(&words, &reply.driverVersion, sizeof words);
    // replyWordA (reply 12) and replyWordB (reply 10), at record offsets 0 and 2
    uint32_t firstWords = uint32_t(words >> 32 & 0xFFFF) | uint32_t(words >> 16 & 0xFFFF) << 16;
    std::memcpy(record, &firstWords, sizeof firstWords);
    status->driverVersion = uint16_t(words);
    status->replyComposite = uint32_t(words >> 48) | uint32_t(reply.compositeHigh) << 24;
    uint64_t block[2]; // reply offsets 16 to 31: replyBytes, then replyWordC
    std::memcpy(block, reply.replyBytes, sizeof block);
    std::memcpy(record + offsetof(StatusRecord, replyBytes), block, sizeof block);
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
