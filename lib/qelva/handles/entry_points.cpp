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
// and a null slot gives 1 without calling anything. The slot is a constant of
// each entry point.
template <auto slot, typename... Arguments>
QELVA_HOT QelvaResult pinnedOptional(QelvaHandle handle, Arguments... arguments) {
    // The lambda captures nothing: the slot is a template argument and the caller's values travel
    // as parameters, so nothing is stored between this function and the backend call.
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, Arguments... passed) {
            // One read of the table serves both the null test and the call. A plug-in may replace
            // the block's table at any moment, so reading it a second time for the call could pick
            // up a different table whose slot is null.
            auto operation = opsOf(block)->*slot;
            return operation ? operation(block, passed...) : QELVA_NOT_IMPLEMENTED;
        },
        arguments...);
}

// The slot is called without a null test, so each backend table must fill the slots used this way:
// ioctl, take, read, send and write. A slot that a backend may leave null belongs in
// pinnedOptional.
template <auto slot, typename... Arguments>
QELVA_HOT QelvaResult pinnedRequired(QelvaHandle handle, Arguments... arguments) {
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, Arguments... passed) {
            return (opsOf(block)->*slot)(block, passed...);
        },
        arguments...);
}

// The count is tested before the handle, so a null count on a stale handle gives
// QELVA_INVALID_PARAMETER. Past that test the caller's count is not touched here: when the slot is
// null it keeps the value it came in with. The buffer goes to the backend untested.
template <auto slot, bool optional, typename Buffer>
QELVA_HOT QelvaResult transferWithoutRecord(QelvaHandle handle, Buffer *buffer, int32_t *count) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    if constexpr (optional)
        return pinnedOptional<slot>(handle, buffer, count);
    else
        return pinnedRequired<slot>(handle, buffer, count);
}

// A null overlapped is not refused but passed on. With a caller's record the backend may return
// while the request is still pending; the pin covers the call only, so the buffer and the record
// must outlive the request by the caller's own care.
template <auto slot, bool optional, typename Buffer>
QELVA_HOT QelvaResult transferWithRecord(QelvaHandle handle, Buffer *buffer, int32_t *count,
                                         QelvaOverlapped *overlapped) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    if constexpr (optional)
        return pinnedOptional<slot>(handle, buffer, count, overlapped);
    else
        return pinnedRequired<slot>(handle, buffer, count, overlapped);
}

template <auto slot>
QelvaResult collectOverlapped(QelvaHandle handle, QelvaOverlapped *overlapped, int32_t *count,
                              uint32_t wait) {
    // The count is cleared before the handle test, so a refused handle or a null slot leaves 0
    // there, not an old value that could be taken for a number of frames.
    if (!count)
        return QELVA_INVALID_PARAMETER;
    *count = 0;
    return pinnedOptional<slot>(handle, overlapped, count, wait);
}

// What the argument must point to depends on the command: one uint32_t for QELVA_CMD_SET_BAUDRATE,
// two words for QELVA_CMD_ID_ADD_DELETE. It is handed over untested.
QelvaResult ioctlWith(QelvaHandle handle, uint32_t command, void *argument) {
    return pinnedRequired<&BackendOps::ioctl>(handle, command, argument);
}

// The identifier filter functions hand the backend a pair of words held here.
QelvaResult idFilter(QelvaHandle handle, uint32_t first, uint32_t second) {
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, uint32_t firstWord, uint32_t secondWord) {
            // The pair lives in this lambda's frame, so the backend must be done with it when
            // ioctl returns. Both callers give the same word twice: canIdAdd with id 5 sends {5,
            // 5}.
            uint32_t pair[2] = {firstWord, secondWord};
            return opsOf(block)->ioctl(block, QELVA_CMD_ID_ADD_DELETE, pair);
        },
        first, second);
}

// The region functions read the caller's count only once pinned, and store
// the pair's second word back on success, 0 otherwise.
QelvaResult idRegion(QelvaHandle handle, uint32_t first, uint32_t *count) {
    if (!count)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, uint32_t firstWord, uint32_t *callersCount) {
            // The backend may change the second word, and that word is the answer. For first 0x100
            // and a count of 8 it gets {0x100, 8}; if it leaves 6 there and succeeds, the caller
            // reads 6, and if it fails, 0.
            uint32_t pair[2] = {firstWord, *callersCount};
            QelvaResult result = opsOf(block)->ioctl(block, QELVA_CMD_ID_REGION, pair);
            *callersCount = result == QELVA_SUCCESS ? pair[1] : 0;
            return result;
        },
        first, count);
}

} // namespace
} // namespace qelva

using namespace qelva;

extern "C" {

// The address is that of this function's own copy of the parameter: it is valid only until the
// return, and a value the backend writes there does not reach the caller.
QelvaResult QELVA_CDECL canSetBaudrate(QelvaHandle handle, uint32_t baudrate) {
    return ioctlWith(handle, QELVA_CMD_SET_BAUDRATE, &baudrate);
}

QelvaResult QELVA_CDECL canGetBaudrate(QelvaHandle handle, uint32_t *baudrate) {
    return ioctlWith(handle, QELVA_CMD_GET_BAUDRATE, baudrate);
}

// Here the caller's own structure is passed, not a copy, so a change made by the backend is seen
// by the caller.
QelvaResult QELVA_CDECL canSetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate) {
    return ioctlWith(handle, QELVA_CMD_SET_BAUDRATE_X, baudrate);
}

QelvaResult QELVA_CDECL canGetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate) {
    return ioctlWith(handle, QELVA_CMD_GET_BAUDRATE_X, baudrate);
}

QelvaResult QELVA_CDECL canIdAdd(QelvaHandle handle, uint32_t id) {
    return idFilter(handle, id, id);
}

// Adding and deleting share one command and differ only by the flag, set in both words. canIdAdd
// does not mask its id, so an id that already carries the flag yields the same pair from either
// function.
QelvaResult QELVA_CDECL canIdDelete(QelvaHandle handle, uint32_t id) {
    return idFilter(handle, id | QELVA_ID_DELETE_FLAG, id | QELVA_ID_DELETE_FLAG);
}

QelvaResult QELVA_CDECL canIdRegionAdd(QelvaHandle handle, uint32_t firstId, uint32_t *count) {
    return idRegion(handle, firstId, count);
}

// Only the first word carries the delete flag; the count goes through unmarked.
QelvaResult QELVA_CDECL canIdRegionDelete(QelvaHandle handle, uint32_t firstId, uint32_t *count) {
    return idRegion(handle, firstId | QELVA_ID_DELETE_FLAG, count);
}

QelvaResult QELVA_CDECL canGetOverlappedResult(QelvaHandle handle, QelvaOverlapped *overlapped,
                                               int32_t *count, uint32_t wait) {
    return collectOverlapped<&BackendOps::getOverlappedResult>(handle, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canGetOverlappedResultT(QelvaHandle handle, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collectOverlapped<&BackendOps::getOverlappedResultT>(handle, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canGetOverlappedResultX(QelvaHandle handle, QelvaOverlapped *overlapped,
                                                int32_t *count, uint32_t wait) {
    return collectOverlapped<&BackendOps::getOverlappedResultX>(handle, overlapped, count, wait);
}

QelvaResult QELVA_CDECL canTake(QelvaHandle handle, FrameRecord *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::take, false>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canRead(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::read, false>(handle, buffer, count, overlapped);
}

QelvaResult QELVA_CDECL canSend(QelvaHandle handle, FrameRecord *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::send, false>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canWrite(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::write, false>(handle, buffer, count, overlapped);
}

QelvaResult QELVA_CDECL canSendEvent(QelvaHandle handle, FrameRecord *event) {
    // The id is read before the handle is tested, so the event must be readable even when the
    // handle turns out to be stale.
    if (!event || !isEventId(event->id))
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, FrameRecord *record) {
            // The send slot wants a count to read and write; this one stands for the single event,
            // and what the backend stores in it is dropped.
            int32_t count = 1;
            return opsOf(block)->send(block, record, &count);
        },
        event);
}

// A null record is refused like every other required pointer.
QelvaResult QELVA_CDECL canReadEvent(QelvaHandle handle, FrameRecord *event,
                                     QelvaOverlapped *overlapped) {
    if (!event)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, FrameRecord *record, QelvaOverlapped *callersRecord) {
            // This count ends with the lambda, so a backend must not keep its address for a read
            // that is still pending.
            int32_t count = 1;
            QelvaResult result = opsOf(block)->read(block, record, &count, callersRecord);
            // With a caller's record the frame may not have arrived yet, so its id is checked only
            // without one. A frame that is no event stays in the caller's record, and the result
            // is the same code as for a bad handle.
            if (!callersRecord && result == QELVA_SUCCESS && !isEventId(record->id))
                result = QELVA_INVALID_HANDLE;
            return result;
        },
        event, overlapped);
}

QelvaResult QELVA_CDECL canStatus(QelvaHandle handle, StatusRecord *status) {
    if (!status)
        return QELVA_INVALID_PARAMETER;
    return withPinnedHandle(
        handle,
        [](HandleBlock *block, StatusRecord *record) {
            QelvaResult result = opsOf(block)->status(block, record);
            // Set after the backend's call, so that nothing the backend writes replaces it; the
            // device backend leaves this field alone. It is set on failure too, so a caller whose
            // status request failed still learns the library's version.
            record->libraryVersion = LIBRARY_VERSION;
            return result;
        },
        status);
}

// The command is not checked against a list. QELVA_CMD_ID_REGION sent this way gets neither the
// null test nor the zero on failure that idRegion adds.
QelvaResult QELVA_CDECL canIoctl(QelvaHandle handle, uint32_t command, void *argument) {
    return ioctlWith(handle, command, argument);
}

// From here on the slots are optional. The count is still tested first, so a null count gives
// QELVA_INVALID_PARAMETER even on a backend without the slot.
QelvaResult QELVA_CDECL canTakeT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::takeT, true>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canReadT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::readT, true>(handle, buffer, count, overlapped);
}

QelvaResult QELVA_CDECL canSendT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::sendT, true>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canWriteT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                  QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::writeT, true>(handle, buffer, count, overlapped);
}

// Each slot is tested by itself at its own call: a backend may fill takeT and leave takeX null,
// and then only the latter gives QELVA_NOT_IMPLEMENTED.
QelvaResult QELVA_CDECL canTakeX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::takeX, true>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canReadX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                 QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::readX, true>(handle, buffer, count, overlapped);
}

QelvaResult QELVA_CDECL canSendX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count) {
    return transferWithoutRecord<&BackendOps::sendX, true>(handle, buffer, count);
}

QelvaResult QELVA_CDECL canWriteX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                  QelvaOverlapped *overlapped) {
    return transferWithRecord<&BackendOps::writeX, true>(handle, buffer, count, overlapped);
}

} // extern "C"
