// The exported functions that act on a handle (all but canOpen and canClose):
// the checks that come before the handle test, the handle test, the pin, one
// slot of the block's backend table, the work after the call, the unpin.
#include "handles/handle_access.h"

namespace qelva {
namespace {

inline bool isEventId(uint32_t id) {
    return QELVA_IS_EVENT_ID(id);
}

// A call of an optional slot: the slot is read from the table after pinning,
// and a null slot gives 1 without calling anything.
template <typename Slot, typename... Args>
QELVA_HOT QelvaResult callOptional(HandleBlock *block, Slot BackendOps::*slot, Args... args) {
    Slot operation = opsOf(block)->*slot;
    return operation ? operation(block, args...) : QELVA_NOT_IMPLEMENTED;
}

template <typename Slot, typename... Args>
QELVA_HOT QelvaResult pinnedOptional(QelvaHandle handle, Slot BackendOps::*slot, Args... args) {
    return withPinnedHandle(handle,
                            [&](HandleBlock *block) { return callOptional(block, slot, args...); });
}

template <typename Slot, typename... Args>
QELVA_HOT QelvaResult pinnedRequired(QelvaHandle handle, Slot BackendOps::*slot, Args... args) {
    return withPinnedHandle(
        handle, [&](HandleBlock *block) { return (opsOf(block)->*slot)(block, args...); });
}

template <typename Buffer, typename Slot>
QELVA_HOT QelvaResult transferWithoutRecord(QelvaHandle handle, Slot BackendOps::*slot,
                                            Buffer *buffer, int32_t *count, bool optional) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    return optional ? pinnedOptional(handle, slot, buffer, count)
                    : pinnedRequired(handle, slot, buffer, count);
}

template <typename Buffer, typename Slot>
QELVA_HOT QelvaResult transferWithRecord(QelvaHandle handle, Slot BackendOps::*slot, Buffer *buffer,
                                         int32_t *count, QelvaOverlapped *overlapped,
                                         bool optional) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    return optional ? pinnedOptional(handle, slot, buffer, count, overlapped)
                    : pinnedRequired(handle, slot, buffer, count, overlapped);
}

QelvaResult collectOverlapped(QelvaHandle handle, BackendOverlappedResultFn BackendOps::*slot,
                              QelvaOverlapped *overlapped, int32_t *count, uint32_t wait) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    *count = 0;
    return pinnedOptional(handle, slot, overlapped, count, wait);
}

QelvaResult ioctlWith(QelvaHandle handle, uint32_t command, void *argument) {
    return pinnedRequired(handle, &BackendOps::ioctl, command, argument);
}

// The identifier filter functions hand the backend a pair of words held here.
QelvaResult idFilter(QelvaHandle handle, uint32_t first, uint32_t second) {
    return withPinnedHandle(handle, [&](HandleBlock *block) {
        uint32_t pair[2] = {first, second};
        return opsOf(block)->ioctl(block, QELVA_CMD_ID_ADD_DELETE, pair);
    });
}

// The region functions read the caller's count only once pinned, and store
// the pair's second word back on success, 0 otherwise.
QelvaResult idRegion(QelvaHandle handle, uint32_t first, uint32_t *count) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(handle, [&](HandleBlock *block) {
        uint32_t pair[2] = {first, *count};
        QelvaResult result = opsOf(block)->ioctl(block, QELVA_CMD_ID_REGION, pair);
        *count = result == QELVA_SUCCESS ? pair[1] : 0;
        return result;
    });
}

} // namespace
} // namespace qelva

using namespace qelva;

extern "C" {

QelvaResult QELVA_CDECL canSetBaudrate(QelvaHandle handle, uint32_t baudrate) {
    return ioctlWith(handle, QELVA_CMD_SET_BAUDRATE, &baudrate);
}

QelvaResult QELVA_CDECL canGetBaudrate(QelvaHandle handle, uint32_t *baudrate) {
    return ioctlWith(handle, QELVA_CMD_GET_BAUDRATE, baudrate);
}

QelvaResult QELVA_CDECL canSetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate) {
    return ioctlWith(handle, QELVA_CMD_SET_BAUDRATE_X, baudrate);
}

QelvaResult QELVA_CDECL canGetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate) {
    return ioctlWith(handle, QELVA_CMD_GET_BAUDRATE_X, baudrate);
}

QelvaResult QELVA_CDECL canIdAdd(QelvaHandle handle, uint32_t id) {
    return idFilter(handle, id, id);
}

QelvaResult QELVA_CDECL canIdDelete(QelvaHandle handle, uint32_t id) {
    return idFilter(handle, id | QELVA_ID_DELETE_FLAG, id | QELVA_ID_DELETE_FLAG);
}

QelvaResult QELVA_CDECL canIdRegionAdd(QelvaHandle handle, uint32_t firstId, uint32_t *count) {
    return idRegion(handle, firstId, count);
}

QelvaResult QELVA_CDECL canIdRegionDelete(QelvaHandle handle, uint32_t firstId, uint32_t *count) {
    return idRegion(handle, firstId | QELVA_ID_DELETE_FLAG, count);
}

QelvaResult QELVA_CDECL canGetOverlappedResult(QelvaHandle handle, QelvaOverlapped *overlapped,
                                               int32_t *count, uint32_t wait) {
    return collectOverlapped(handle, &BackendOps::getOverlappedResult, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canGetOverlappedResultT(QelvaHandle handle, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collectOverlapped(handle, &BackendOps::getOverlappedResultT, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canGetOverlappedResultX(QelvaHandle handle, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collectOverlapped(handle, &BackendOps::getOverlappedResultX, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canTake(QelvaHandle handle, FrameRecord *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::take, buffer, count, false);
}

QelvaResult QELVA_CDECL canRead(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::read, buffer, count, overlapped, false);
}

QelvaResult QELVA_CDECL canSend(QelvaHandle handle, FrameRecord *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::send, buffer, count, false);
}

QelvaResult QELVA_CDECL canWrite(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::write, buffer, count, overlapped, false);
}

QelvaResult QELVA_CDECL canSendEvent(QelvaHandle handle, FrameRecord *event) {
    if (!event || !isEventId(event->id))
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(handle, [&](HandleBlock *block) {
        int32_t count = 1;
        return opsOf(block)->send(block, event, &count);
    });
}

// A null record is refused like every other required pointer.
QelvaResult QELVA_CDECL canReadEvent(QelvaHandle handle, FrameRecord *event,
                                     QelvaOverlapped *overlapped) {
    if (!event)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(handle, [&](HandleBlock *block) {
        int32_t count = 1;
        QelvaResult result = opsOf(block)->read(block, event, &count, overlapped);
        if (!overlapped && result == QELVA_SUCCESS && !isEventId(event->id))
            result = QELVA_INVALID_HANDLE;
        return result;
    });
}

QelvaResult QELVA_CDECL canStatus(QelvaHandle handle, StatusRecord *status) {
    if (!status)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(handle, [&](HandleBlock *block) {
        QelvaResult result = opsOf(block)->status(block, status);
        status->libraryVersion = LIBRARY_VERSION;
        return result;
    });
}

QelvaResult QELVA_CDECL canIoctl(QelvaHandle handle, uint32_t command, void *argument) {
    return ioctlWith(handle, command, argument);
}

QelvaResult QELVA_CDECL canTakeT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::takeT, buffer, count, true);
}

QelvaResult QELVA_CDECL canReadT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::readT, buffer, count, overlapped, true);
}

QelvaResult QELVA_CDECL canSendT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::sendT, buffer, count, true);
}

QelvaResult QELVA_CDECL canWriteT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                  QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::writeT, buffer, count, overlapped, true);
}

QelvaResult QELVA_CDECL canTakeX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::takeX, buffer, count, true);
}

QelvaResult QELVA_CDECL canReadX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::readX, buffer, count, overlapped, true);
}

QelvaResult QELVA_CDECL canSendX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count) {
    return transferWithoutRecord(handle, &BackendOps::sendX, buffer, count, true);
}

QelvaResult QELVA_CDECL canWriteX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                  QelvaOverlapped *overlapped) {
    return transferWithRecord(handle, &BackendOps::writeX, buffer, count, overlapped, true);
}

} // extern "C"
