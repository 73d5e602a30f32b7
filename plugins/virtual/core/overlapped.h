// Overlapped reads and writes on a caller's record, as on a device: a request
// that cannot complete at once gives QELVA_IO_PENDING and completes later on
// the process's service thread of the net, which stores the outcome in the
// record and sets its event; canGetOverlappedResult (and its T and X forms)
// collects it, waiting or not.
//
// The record is the platform's OVERLAPPED: Internal holds the result
// (0x103 while the request runs), InternalHigh the bytes moved.
#pragma once

#include "handles.h"
#include "transfers.h"

#include <cstdint>

namespace qelva::virtual_bus {

struct OverlappedView {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    void *hEvent;
};
constexpr uintptr_t REQUEST_RUNNING = 0x103; // the platform's STATUS_PENDING

struct Request;
using Attempt = Outcome (*)(Request &request, QelvaResult &result);

// One request that has not completed yet.
struct Request {
    QelvaOverlapped *record = nullptr;
    Handle *handle = nullptr;
    const HandleBlock *block = nullptr;
    Attempt attempt = nullptr;
    bool read = false;
    void *buffer = nullptr;
    int32_t wanted = 0;
    int32_t moved = 0; // records moved so far
    uint32_t recordSize = 0;
    int64_t deadlineNs = 0;
};

template <typename Record> Outcome attemptRead(Request &request, QelvaResult &result) {
    Handle &handle = *request.handle;
    std::unique_lock<std::mutex> taking(handle.reading, std::try_to_lock);
    if (!taking.owns_lock())
        return Outcome::WAIT; // a blocking read of the same handle goes first
    return takeRecords(handle, request.block, static_cast<Record *>(request.buffer), request.wanted,
                       &request.moved, result);
}

template <typename Record> Outcome attemptWrite(Request &request, QelvaResult &result) {
    Handle &handle = *request.handle;
    const Record *records = static_cast<const Record *>(request.buffer) + request.moved;
    int32_t count = request.wanted - request.moved;
    result = sendRecords(handle, request.block, records, &count, 0); // no waiting here
    request.moved += count;
    if (result == QELVA_TX_TIMEOUT)
        return Outcome::WAIT;
    return Outcome::DONE;
}

// Starts the request: completes it at once when it can (the record and its
// event then say so as well), else leaves it running and gives QELVA_IO_PENDING.
QelvaResult startRequest(Request &request, int32_t *count);

// A read or write on the caller's record: reads wait up to the handle's
// receive timeout, writes up to its transmit timeout.
template <typename Record, bool reads>
QelvaResult startOverlapped(Handle &handle, const HandleBlock *block, Record *records,
                            int32_t *count, QelvaOverlapped *record) {
    if (*count < 0 || (*count > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    Request request;
    request.record = record;
    request.handle = &handle;
    request.block = block;
    request.attempt = reads ? attemptRead<Record> : attemptWrite<Record>;
    request.read = reads;
    request.buffer = records;
    request.wanted = *count;
    request.recordSize = sizeof(Record);
    request.deadlineNs =
        deadlineAfter(handle.net->bus.transport(), reads ? handle.rxTimeout : handle.txTimeout);
    return startRequest(request, count);
}

template <typename Record>
QelvaResult startOverlappedRead(Handle &handle, const HandleBlock *block, Record *records,
                                int32_t *count, QelvaOverlapped *record) {
    return startOverlapped<Record, true>(handle, block, records, count, record);
}

template <typename Record>
QelvaResult startOverlappedWrite(Handle &handle, const HandleBlock *block, Record *records,
                                 int32_t *count, QelvaOverlapped *record) {
    return startOverlapped<Record, false>(handle, block, records, count, record);
}

// Collects a request's outcome; *count gets the bytes moved over recordSize.
QelvaResult collectOverlapped(Handle &handle, const HandleBlock *block, QelvaOverlapped *record,
                              int32_t *count, bool wait, uint32_t recordSize);

// Ends the handle's running requests with QELVA_HANDLE_FORCED_CLOSE.
void abandonOverlapped(Handle &handle, const HandleBlock *block);

// Ends the net's service thread, if it runs (no request of the net is left).
void stopOverlappedService(NetSlot &net);

} // namespace qelva::virtual_bus
