// The operations of the device backend's table.
#pragma once

#include "qelva.h"

namespace qelva {

QelvaResult QELVA_CDECL deviceClose(HandleBlock *block);
QelvaResult QELVA_CDECL deviceStatus(HandleBlock *block, StatusRecord *status);
QelvaResult QELVA_CDECL deviceIoctl(HandleBlock *block, uint32_t command, void *argument);

// The frame operations, one line each: name, record type, control code,
// direction of the records, whether nothing moved means busy (send, write),
// and whether the caller may pass an overlapped record of its own (read,
// write). frame_transfers.cpp defines them from the same list.
#define QELVA_FRAME_OPERATIONS(X)                                                                  \
    X(deviceTake, FrameRecord, 0x80002028, both, false, WITHOUT_RECORD)                            \
    X(deviceRead, FrameRecord, 0x8000202C, fromDriver, false, WITH_RECORD)                         \
    X(deviceSend, FrameRecord, 0x80002018, toDriver, true, WITHOUT_RECORD)                         \
    X(deviceWrite, FrameRecord, 0x8000201C, toDriver, true, WITH_RECORD)                           \
    X(deviceTakeT, FrameRecordT, 0x80002068, both, false, WITHOUT_RECORD)                          \
    X(deviceReadT, FrameRecordT, 0x8000206C, fromDriver, false, WITH_RECORD)                       \
    X(deviceSendT, FrameRecordT, 0x8000207C, toDriver, true, WITHOUT_RECORD)                       \
    X(deviceWriteT, FrameRecordT, 0x80002080, toDriver, true, WITH_RECORD)                         \
    X(deviceTakeX, FrameRecordX, 0x80002084, both, false, WITHOUT_RECORD)                          \
    X(deviceReadX, FrameRecordX, 0x80002088, fromDriver, false, WITH_RECORD)                       \
    X(deviceSendX, FrameRecordX, 0x8000208C, toDriver, true, WITHOUT_RECORD)                       \
    X(deviceWriteX, FrameRecordX, 0x80002090, toDriver, true, WITH_RECORD)

#define QELVA_FRAME_SIGNATURE_WITHOUT_RECORD(operation, Record)                                    \
    QelvaResult QELVA_CDECL operation(HandleBlock *block, Record *buffer, int32_t *count)
#define QELVA_FRAME_SIGNATURE_WITH_RECORD(operation, Record)                                       \
    QelvaResult QELVA_CDECL operation(HandleBlock *block, Record *buffer, int32_t *count,          \
                                      QelvaOverlapped *overlapped)

#define QELVA_DECLARE_FRAME_OPERATION(operation, Record, code, direction, busy, form)              \
    QELVA_FRAME_SIGNATURE_##form(operation, Record);
QELVA_FRAME_OPERATIONS(QELVA_DECLARE_FRAME_OPERATION)
#undef QELVA_DECLARE_FRAME_OPERATION

// The results of reads and writes started on a caller's record, per format.
QelvaResult QELVA_CDECL deviceOverlappedResult(HandleBlock *block, QelvaOverlapped *overlapped,
                                               int32_t *count, uint32_t wait);
QelvaResult QELVA_CDECL deviceOverlappedResultT(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait);
QelvaResult QELVA_CDECL deviceOverlappedResultX(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait);

} // namespace qelva
