// The device backend's status operation: one status request whose 40-byte
// reply is converted field by field into the caller's 28-byte record.
#include "device/device_operations.h"
#include "device/request_channel.h"

#include <cstddef>
#include <cstring>

namespace qelva {
namespace {

constexpr qos::DWORD statusControlCode = 0x80002200;

// The reply as the driver's copy left it: read back in four aligned words
// (bytes 8 to 39), each of which the copy's own stores hold whole, rather
// than field by field in narrow loads that straddle them.
struct ReplyWords {
    uint64_t word[4];
};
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
              "fields are read out of little-endian words");

void convertStatusReply(const DriverStatusReply &reply, StatusRecord *status) {
    ReplyWords words;
    std::memcpy(&words, reinterpret_cast<const uint8_t *>(&reply) + 8, sizeof words);
    status->driverVersion = uint16_t(words.word[0]);
    status->replyWordB = uint16_t(words.word[0] >> 16);
    status->replyWordA = uint16_t(words.word[0] >> 32);
    status->replyComposite = uint32_t(words.word[0] >> 48) | (uint32_t(words.word[3] & 0xFF) << 24);
    std::memcpy(status->replyBytes, &words.word[1], sizeof status->replyBytes);
    status->replyWordC = uint16_t(words.word[2] >> 48);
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
