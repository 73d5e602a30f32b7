// Overlapped reads and writes on a caller's record, as on a device: a request
// that cannot complete at once gives QELVA_IO_PENDING and completes later on
// one of the plug-in's request threads (kept and reused for the life of the
// process), which stores the outcome in the record and sets its event;
// canGetOverlappedResult (and its T and X forms) collects it.
//
// The record is the platform's OVERLAPPED: Internal holds the result
// (0x103 while the request runs), InternalHigh the bytes moved.
#pragma once

#include "transfers.h"

namespace qelva::socketcan {

struct OverlappedView {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    void *hEvent;
};
constexpr uintptr_t REQUEST_RUNNING = 0x103; // the platform's STATUS_PENDING

struct Request;
// Runs the request to its end (waiting as a blocking call would).
using Runner = QelvaResult (*)(Request &request);

struct Request {
    QelvaOverlapped *record = nullptr;
    Handle *handle = nullptr;
    const HandleBlock *block = nullptr;
    Runner run = nullptr;
    bool read = false;
    void *buffer = nullptr;
    int32_t wanted = 0;
    int32_t moved = 0;
    uint32_t recordSize = 0;
    int32_t alreadyMoved = 0; // records of a write that went before it was handed on
};

template <typename Record> QelvaResult runRead(Request &request) {
    request.moved = request.wanted;
    return receiveRecords(*request.handle, request.block, static_cast<Record *>(request.buffer),
                          &request.moved, true);
}

template <typename Record> QelvaResult runWrite(Request &request) {
    request.moved = request.wanted;
    Handle &handle = *request.handle;
    QelvaResult result =
        sendRecords(handle, request.block, static_cast<const Record *>(request.buffer),
                    &request.moved, handle.txTimeout);
    request.moved += request.alreadyMoved;
    return result;
}

// Tries the request at once; completes it, or hands it to a request thread.
QelvaResult startRequest(Request &request, Outcome first, QelvaResult firstResult, int32_t *count);

template <typename Record>
QelvaResult startOverlappedRead(Handle &handle, const HandleBlock *block, Record *records,
                                int32_t *count, QelvaOverlapped *record) {
    if (*count < 0 || (*count > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    Request request{record,  &handle, block, runRead<Record>, true,
                    records, *count,  0,     sizeof(Record)};
    QelvaResult result = QELVA_SUCCESS;
    Outcome outcome = Outcome::DONE;
    if (*count > 0) {
        std::unique_lock<std::mutex> taking(handle.reading, std::try_to_lock);
        outcome = taking.owns_lock()
                      ? takeRecords(handle, block, records, *count, &request.moved, result)
                      : Outcome::WAIT;
    }
    return startRequest(request, outcome, result, count);
}

template <typename Record>
QelvaResult startOverlappedWrite(Handle &handle, const HandleBlock *block, Record *records,
                                 int32_t *count, QelvaOverlapped *record) {
    if (*count < 0 || (*count > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    Request request{record,  &handle, block, runWrite<Record>, false,
                    records, *count,  0,     sizeof(Record)};
    int32_t moved = *count;
    QelvaResult result = sendRecords(handle, block, records, &moved, 0);
    request.moved = moved;
    Outcome outcome = result == QELVA_TX_TIMEOUT ? Outcome::WAIT : Outcome::DONE;
    if (outcome == Outcome::WAIT) {
        // The rest goes on the request thread, after what went at once.
        request.buffer = records + moved;
        request.wanted = *count - moved;
        request.moved = 0;
        request.alreadyMoved = moved;
    }
    return startRequest(request, outcome, result, count);
}

// Collects a request's outcome; *count gets the bytes moved over recordSize.
QelvaResult collectOverlapped(Handle &handle, const HandleBlock *block, QelvaOverlapped *record,
                              int32_t *count, bool wait, uint32_t recordSize);

// Ends the handle's waiting requests: their runners see the handle closed.
void abandonOverlapped(Handle &handle);

} // namespace qelva::socketcan
