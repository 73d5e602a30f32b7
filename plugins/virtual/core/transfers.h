// Sending and receiving records of the three formats on a handle. The slot
// table has checked the count and the records.
#pragma once

#include "frame.h"
#include "handles.h"
#include "receiving.h"

#include <algorithm>

namespace qelva::virtual_bus {

// Sends up to *count records, waiting for room in the transmit queue up to
// timeoutMs; *count gets the number the bus accepted.
template <typename Record>
QelvaResult sendRecords(Handle &handle, const HandleBlock *block, const Record *records,
                        int32_t *count, uint32_t timeoutMs) {
    int32_t wanted = *count;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    *count = 0;
    constexpr uint32_t CHUNK = TX_CAPACITY_MAX; // frames converted per lock of the bus
    WireFrame frames[CHUNK];
    int32_t sent = 0;
    QelvaResult result = QELVA_SUCCESS;
    while (sent < wanted && result == QELVA_SUCCESS) {
        uint32_t n = static_cast<uint32_t>(std::min<int32_t>(wanted - sent, CHUNK));
        for (uint32_t i = 0; i < n; ++i)
            qelva::kit::loadFrame(records[sent + static_cast<int32_t>(i)], frames[i]);
        uint32_t accepted = 0;
        result = handle.net->bus.send(handle.port, frames, n, accepted, timeoutMs);
        sent += static_cast<int32_t>(accepted);
    }
    *count = sent;
    return result;
}

using qelva::kit::Outcome;
using qelva::kit::Receiving;

// One attempt to receive: DONE with the result (and *count records taken),
// or WAIT when nothing is there yet. The caller holds handle.reading.
template <typename Record>
Outcome takeRecords(Handle &handle, const HandleBlock *block, Record *records, int32_t wanted,
                    int32_t *count, QelvaResult &result) {
    Bus &bus = handle.net->bus;
    *count = 0;
    if (handle.owner.load() != block || !bus.stillOpen(handle.port)) {
        result = QELVA_HANDLE_FORCED_CLOSE;
        return Outcome::DONE;
    }
    if (bus.dueNow())
        bus.advance(); // frames whose transmission has ended arrive now
    uint32_t k = handle.port.index;
    if (bus.takeLossReport(k)) {
        result = QELVA_MESSAGE_LOST;
        return Outcome::DONE;
    }
    if (!bus.ringSound(k)) {
        result = QELVA_INVALID_HARDWARE; // a corrupt segment: nothing in it is a frame
        return Outcome::DONE;
    }
    uint32_t n = std::min<uint32_t>(bus.queued(k), static_cast<uint32_t>(wanted));
    if (n == 0) {
        if (bus.filterEmpty(handle.port)) {
            result = QELVA_NO_ID_ENABLED;
            return Outcome::DONE;
        }
        result = QELVA_SUCCESS;
        return Outcome::WAIT;
    }
    for (uint32_t i = 0; i < n; ++i)
        qelva::kit::storeFrame(bus.queuedFrame(k, i), records[i]);
    bus.consume(k, n);
    *count = static_cast<int32_t>(n);
    result = QELVA_SUCCESS;
    return Outcome::DONE;
}

// Receives up to *count records as `how` says; a wait lasts up to the
// handle's receive timeout (then giving QELVA_RX_TIMEOUT).
template <typename Record>
QelvaResult receiveRecords(Handle &handle, const HandleBlock *block, Record *records,
                           int32_t *count, Receiving how) {
    Bus &bus = handle.net->bus;
    NetTransport &transport = bus.transport();
    int64_t deadline = how == Receiving::WAIT ? deadlineAfter(transport, handle.rxTimeout) : 0;
    WaitWord &word = bus.receiveWord(handle.port.index);
    uint32_t observed = 0;
    auto look = [&](int32_t wanted, QelvaResult &result) {
        observed = word.value.load();
        return takeRecords(handle, block, records, wanted, count, result);
    };
    auto waitMore = [&]() -> QelvaResult {
        if (deadline != NEVER && transport.nowNs() >= deadline)
            return QELVA_RX_TIMEOUT;
        bus.waitOn(word, handle.port.index, observed, std::min(deadline, bus.nextDueNs()));
        return QELVA_SUCCESS;
    };
    return qelva::kit::receiveInTurn(handle, block, count, how, look, waitMore);
}

} // namespace qelva::virtual_bus
