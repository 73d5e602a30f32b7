// The operations of the device backend's table.
#pragma once

#include "qelva.h"

namespace qelva {

QelvaResult QELVA_CDECL deviceClose(HandleBlock *block);
QelvaResult QELVA_CDECL deviceStatus(HandleBlock *block, StatusRecord *status);
QelvaResult QELVA_CDECL deviceIoctl(HandleBlock *block, uint32_t command, void *argument);

QelvaResult QELVA_CDECL deviceTake(HandleBlock *block, FrameRecord *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceRead(HandleBlock *block, FrameRecord *buffer, int32_t *count,
                                   QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceSend(HandleBlock *block, FrameRecord *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceWrite(HandleBlock *block, FrameRecord *buffer, int32_t *count,
                                    QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceOverlappedResult(HandleBlock *block, QelvaOverlapped *overlapped,
                                               int32_t *count, uint32_t wait);

QelvaResult QELVA_CDECL deviceTakeT(HandleBlock *block, FrameRecordT *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceReadT(HandleBlock *block, FrameRecordT *buffer, int32_t *count,
                                    QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceSendT(HandleBlock *block, FrameRecordT *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceWriteT(HandleBlock *block, FrameRecordT *buffer, int32_t *count,
                                     QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceOverlappedResultT(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait);

QelvaResult QELVA_CDECL deviceTakeX(HandleBlock *block, FrameRecordX *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceReadX(HandleBlock *block, FrameRecordX *buffer, int32_t *count,
                                    QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceSendX(HandleBlock *block, FrameRecordX *buffer, int32_t *count);
QelvaResult QELVA_CDECL deviceWriteX(HandleBlock *block, FrameRecordX *buffer, int32_t *count,
                                     QelvaOverlapped *overlapped);
QelvaResult QELVA_CDECL deviceOverlappedResultX(HandleBlock *block, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait);

} // namespace qelva
