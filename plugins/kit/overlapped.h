// Overlapped reads and writes on a caller's record, as on a device, for any
// bus whose blocking receive and send wait by themselves: a request that
// cannot complete at once gives QELVA_IO_PENDING and goes to one of the
// kit's request threads (kept and reused for the life of the process), which
// runs the bus's blocking form to its end, stores the outcome in the record
// and sets its event; canGetOverlappedResult (and its T and X forms)
// collects it, waiting or not. The slot table (slot_table.h) routes a bus's
// overlapped calls here when it sets OVERLAPPED; such a bus also has
//   tryReceive<Record>(block, records, count)   receive without waiting
//   trySend<Record>(block, records, count)      send what goes without waiting
//   serves(block)                               the handle is open
// where the two tries give QELVA_IO_PENDING, with *count moved so far, when
// the rest would wait (nothing received yet, another reader holds the
// queue, the transmit queue is full). A bus's close calls abandonRequests.
#pragma once

#include "host_calls.h"
#include "qelva.h"

#include <cstdint>

namespace qelva::kit {

struct Request;
// Runs the request to its end, waiting as a blocking call would.
using Runner = QelvaResult (*)(Request &request);

struct Request {
    QelvaOverlapped *record = nullptr;
    HandleBlock *block = nullptr;
    Runner run = nullptr;
    void *buffer = nullptr;
    int32_t wanted = 0; // records asked for
    int32_t moved = 0;  // records moved so far
    uint32_t recordSize = 0;
};

// Completes the request with the first attempt's result, or hands it on
// when that was QELVA_IO_PENDING; *count gets the records moved at once.
QelvaResult startRequest(const Request &request, QelvaResult first, int32_t *count);

// Collects a request's outcome; *count gets the bytes moved over recordSize.
QelvaResult collectRequest(QelvaOverlapped *record, int32_t *count, bool wait, uint32_t recordSize);

// Ends the block's requests that no thread has taken up yet with
// QELVA_HANDLE_FORCED_CLOSE; those running end when the bus's blocking call
// sees the handle closed.
void abandonRequests(const HandleBlock *block);

// A bus's blocking call that finds the handle closed ends the request as
// forced closed: the handle was open when the request started.
inline QelvaResult closedAsForced(QelvaResult result) {
    return result == QELVA_INVALID_HANDLE ? QELVA_HANDLE_FORCED_CLOSE : result;
}

template <typename Bus, typename Record> QelvaResult runRead(Request &request) {
    int32_t count = request.wanted;
    QelvaResult result = Bus::template receive<Record>(
        request.block, static_cast<Record *>(request.buffer), &count, true);
    request.moved = count;
    return closedAsForced(result);
}

template <typename Bus, typename Record> QelvaResult runWrite(Request &request) {
    int32_t count = request.wanted - request.moved;
    QelvaResult result = Bus::template send<Record>(
        request.block, static_cast<const Record *>(request.buffer) + request.moved, &count);
    request.moved += count;
    return closedAsForced(result);
}

template <typename Bus, typename Record>
QelvaResult readOverlapped(HandleBlock *block, Record *records, int32_t *count,
                           QelvaOverlapped *record) {
    Request request{record, block, runRead<Bus, Record>, records, *count, 0, sizeof(Record)};
    int32_t moved = *count;
    QelvaResult first = Bus::template tryReceive<Record>(block, records, &moved);
    request.moved = moved;
    return startRequest(request, first, count);
}

template <typename Bus, typename Record>
QelvaResult writeOverlapped(HandleBlock *block, const Record *records, int32_t *count,
                            QelvaOverlapped *record) {
    Request request{record, block, runWrite<Bus, Record>, const_cast<Record *>(records),
                    *count, 0,     sizeof(Record)};
    int32_t moved = *count;
    QelvaResult first = Bus::template trySend<Record>(block, records, &moved);
    request.moved = moved;
    return startRequest(request, first, count);
}

template <typename Bus, typename Record>
QelvaResult overlappedResult(HandleBlock *block, QelvaOverlapped *record, int32_t *count,
                             uint32_t wait) {
    *count = 0;
    if (record == nullptr)
        return QELVA_INVALID_PARAMETER;
    if (!Bus::serves(block))
        return QELVA_INVALID_HANDLE;
    return collectRequest(record, count, wait != 0, sizeof(Record));
}

} // namespace qelva::kit
