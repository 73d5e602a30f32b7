// The device backend's frame operations: take, read, send and write in the
// three record formats, each one request through the channel, the collection
// of results started on a caller's overlapped record, and close.
#include "device/device_operations.h"
#include "device/request_channel.h"
#include "device/request_gate.h"
#include "handles/block_fields.h"

namespace qelva {
namespace {

enum class Direction : uint8_t { toDriver, fromDriver, both };

struct TransferKind {
    qelva::os::DWORD controlCode;
    qelva::os::DWORD recordSize;
    Direction direction;
    bool busyWhenNothingMoved; // send and write: nothing accepted gives 0xE0000006
};

#define QELVA_TRANSFER_KIND(operation, Record, code, direction, busy, form)                        \
    constexpr TransferKind operation##Kind{code, sizeof(Record), Direction::direction, busy};
QELVA_FRAME_OPERATIONS(QELVA_TRANSFER_KIND)
#undef QELVA_TRANSFER_KIND

// Folded into each operation, so that its kind is a constant there: the
// record count of the bytes moved is then a shift, not a division. The
// request on the caller's record and the one on the thread's context are
// folded apart.
template <bool onCallersRecord>
inline __attribute__((always_inline)) QelvaResult
transferOn(HandleBlock *block, const TransferKind &kind, void *buffer, int32_t *count,
           qelva::os::OVERLAPPED *record) {
    qelva::os::DWORD length = qelva::os::DWORD(*count) * kind.recordSize;
    bool sends = kind.direction != Direction::fromDriver;
    bool receives = kind.direction != Direction::toDriver;
    RequestOutcome outcome =
        issueRequest(block, kind.controlCode, sends ? buffer : nullptr, sends ? length : 0,
                     receives ? buffer : nullptr, receives ? length : 0, record, onCallersRecord);
    *count = int32_t(outcome.bytesReturned / kind.recordSize);
    if (!outcome.succeeded)
        return translateDriverError();
    if (kind.busyWhenNothingMoved && outcome.bytesReturned == 0)
        return QELVA_CONTR_BUSY;
    return QELVA_SUCCESS;
}

inline __attribute__((always_inline)) QelvaResult transfer(HandleBlock *block,
                                                           const TransferKind &kind, void *buffer,
                                                           int32_t *count,
                                                           QelvaOverlapped *callersRecord) {
    if (__builtin_expect(callersRecord != nullptr, 0))
        return transferOn<true>(block, kind, buffer, count,
                                reinterpret_cast<qelva::os::OVERLAPPED *>(callersRecord));
    qelva::os::OVERLAPPED *context;
    QelvaResult made = getThreadIoContext(&context);
    if (made != QELVA_SUCCESS)
        return made;
    return transferOn<false>(block, kind, buffer, count, context);
}

QelvaResult collect(HandleBlock *block, QelvaOverlapped *callersRecord, int32_t *count,
                    uint32_t wait, qelva::os::DWORD recordSize) {
    qelva::os::DWORD bytes = 0;
    qelva::os::BOOL done = qelva::os::GetOverlappedResult(
        deviceHandleOf(block), reinterpret_cast<qelva::os::OVERLAPPED *>(callersRecord), &bytes,
        wait != 0 ? qelva::os::TRUE : qelva::os::FALSE);
    QelvaResult result = done ? QelvaResult(QELVA_SUCCESS) : translateDriverError();
    *count = int32_t(bytes / recordSize);
    return result;
}

} // namespace

// The operations without a caller's record (take, send) pass null for it.
#define QELVA_CALLERS_RECORD_WITHOUT_RECORD nullptr
#define QELVA_CALLERS_RECORD_WITH_RECORD overlapped
#define QELVA_DEFINE_FRAME_OPERATION(operation, Record, code, direction, busy, form)               \
    QELVA_FRAME_SIGNATURE_##form(operation, Record) {                                              \
        return transfer(block, operation##Kind, buffer, count, QELVA_CALLERS_RECORD_##form);       \
    }
QELVA_FRAME_OPERATIONS(QELVA_DEFINE_FRAME_OPERATION)
#undef QELVA_DEFINE_FRAME_OPERATION
#undef QELVA_CALLERS_RECORD_WITH_RECORD
#undef QELVA_CALLERS_RECORD_WITHOUT_RECORD

QelvaResult QELVA_CDECL deviceOverlappedResult(HandleBlock *block, QelvaOverlapped *overlapped,
                                               int32_t *count, uint32_t wait) {
    return collect(block, overlapped, count, wait, sizeof(FrameRecord));
}
QelvaResult QELVA_CDECL deviceOverlappedResultT(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collect(block, overlapped, count, wait, sizeof(FrameRecordT));
}
QelvaResult QELVA_CDECL deviceOverlappedResultX(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collect(block, overlapped, count, wait, sizeof(FrameRecordX));
}

// Shuts the request gate first, so that no request reaches the closed value;
// requests already waiting in the driver are ended by the close itself.
QelvaResult QELVA_CDECL deviceClose(HandleBlock *block) {
    shutRequestGate(block);
    return qelva::os::CloseHandle(deviceHandleOf(block)) ? QelvaResult(QELVA_SUCCESS)
                                                         : translateDriverError();
}

} // namespace qelva
