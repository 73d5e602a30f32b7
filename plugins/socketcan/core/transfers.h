// Sending and receiving records of the three formats on a handle. The slot
// table has checked the count and the records.
#pragma once

#include "handle.h"
#include "receiving.h"

#include <algorithm>
#include <cerrno>

namespace qelva::socketcan {

using qelva::kit::Outcome;
using qelva::kit::Receiving;

// One attempt to receive: DONE with the result (and *count records taken),
// or WAIT when nothing is there yet. The caller holds handle.reading.
template <typename Record>
Outcome takeRecords(Handle &handle, const HandleBlock *block, Record *records, int32_t wanted,
                    int32_t *count, QelvaResult &result) {
    *count = 0;
    result = QELVA_SUCCESS;
    if (handle.owner.load() != block) {
        result = QELVA_HANDLE_FORCED_CLOSE;
        return Outcome::DONE;
    }
    if (handle.ringCount == 0 && !fillRing(handle)) {
        result = QELVA_WRONG_DEVICE_STATE; // the interface went away or down
        return Outcome::DONE;
    }
    if (handle.lossPending) {
        handle.lossPending = false;
        result = QELVA_MESSAGE_LOST;
        return Outcome::DONE;
    }
    if (handle.ringCount == 0) {
        if (handle.filterEmpty.load()) {
            result = QELVA_NO_ID_ENABLED;
            return Outcome::DONE;
        }
        return Outcome::WAIT;
    }
    size_t n = std::min(handle.ringCount, static_cast<size_t>(wanted));
    size_t capacity = handle.ring.size();
    size_t at = handle.ringHead;
    for (size_t i = 0; i < n; ++i) {
        storeRecord(handle.ring[at], records[i]);
        if (++at == capacity)
            at = 0;
    }
    handle.ringHead = at;
    handle.ringCount -= n;
    *count = static_cast<int32_t>(n);
    return Outcome::DONE;
}

// Receives up to *count records as `how` says; a wait lasts up to the
// handle's receive timeout (then giving QELVA_RX_TIMEOUT).
template <typename Record>
QelvaResult receiveRecords(Handle &handle, const HandleBlock *block, Record *records,
                           int32_t *count, Receiving how) {
    int64_t deadline = how == Receiving::WAIT ? deadlineAfter(handle.rxTimeout) : 0;
    auto look = [&](int32_t wanted, QelvaResult &result) {
        return takeRecords(handle, block, records, wanted, count, result);
    };
    auto waitMore = [&]() -> QelvaResult {
        WaitResult waited = handle.socket.waitReadable(deadline);
        if (waited == WaitResult::TIMEOUT)
            return QELVA_RX_TIMEOUT;
        if (waited == WaitResult::WOKEN && handle.owner.load() != block)
            return QELVA_HANDLE_FORCED_CLOSE;
        return QELVA_SUCCESS;
    };
    return qelva::kit::receiveInTurn(handle, block, count, how, look, waitMore);
}

// The result for a send the kernel refused with errno.
QelvaResult sendFailure(const Handle &handle, int error);

// The kernel frames of a record chunk: *prepared frames made, or a failure
// at the first record that cannot go (that record and the rest stay).
template <typename Record>
QelvaResult prepareFrames(const Handle &handle, const Record *records, unsigned n,
                          canfd_frame *frames, size_t *sizes, unsigned &prepared) {
    prepared = 0;
    for (unsigned i = 0; i < n; ++i) {
        qelva::kit::Frame frame = qelva::kit::frameOf(records[i]);
        if (QELVA_IS_EVENT_ID(frame.id)) {
            uint8_t payload[8];
            std::copy(frame.data, frame.data + 8, payload);
            can_frame error;
            if (!errorFrameOfEvent(frame.id, payload, error))
                return QELVA_NOT_SUPPORTED;
            std::fill(reinterpret_cast<uint8_t *>(&frames[i]),
                      reinterpret_cast<uint8_t *>(&frames[i]) + sizeof frames[i], uint8_t(0));
            std::copy(reinterpret_cast<const uint8_t *>(&error),
                      reinterpret_cast<const uint8_t *>(&error) + sizeof error,
                      reinterpret_cast<uint8_t *>(&frames[i]));
            sizes[i] = CAN_MTU;
        } else if (QelvaResult refused = kernelFrameOf(frame, frames[i], sizes[i])) {
            return refused;
        }
        if (sizes[i] == CANFD_MTU && !handle.fd)
            return QELVA_NOT_SUPPORTED; // a classic interface, or FD turned off
        ++prepared;
    }
    return QELVA_SUCCESS;
}

// Sends up to *count records, waiting up to timeoutMs while the interface's
// transmit queue is full; *count gets the number the kernel took.
template <typename Record>
QelvaResult sendRecords(Handle &handle, const HandleBlock *block, const Record *records,
                        int32_t *count, uint32_t timeoutMs) {
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    int32_t wanted = *count;
    *count = 0;
    if (handle.listenOnly)
        return wanted == 0 ? QELVA_SUCCESS : QELVA_ERROR_LOM;
    canfd_frame frames[SOCKET_BATCH];
    size_t sizes[SOCKET_BATCH];
    int64_t deadline = 0;
    bool deadlineSet = false;
    std::lock_guard<std::mutex> sending(handle.writing);
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE; // closed while this call waited for the sender's place
    int32_t sent = 0;
    while (sent < wanted) {
        unsigned n = static_cast<unsigned>(std::min<int32_t>(wanted - sent, SOCKET_BATCH));
        unsigned prepared = 0;
        QelvaResult refused = prepareFrames(handle, records + sent, n, frames, sizes, prepared);
        unsigned done = 0;
        while (done < prepared) {
            int got = handle.socket.send(frames + done, sizes + done, prepared - done);
            if (got > 0) {
                done += static_cast<unsigned>(got);
                continue;
            }
            if (got != -ENOBUFS && got != -EAGAIN) {
                *count = sent + static_cast<int32_t>(done);
                return sendFailure(handle, -got);
            }
            if (!deadlineSet) {
                deadline = deadlineAfter(timeoutMs);
                deadlineSet = true;
            }
            // The queue reports room late: look again every millisecond.
            int64_t slice = std::min<int64_t>(deadline, monotonicNs() + 1000000);
            if (handle.socket.waitWritable(slice) == WaitResult::WOKEN &&
                handle.owner.load() != block) {
                *count = sent + static_cast<int32_t>(done);
                return QELVA_HANDLE_FORCED_CLOSE;
            }
            if (monotonicNs() >= deadline) {
                *count = sent + static_cast<int32_t>(done);
                return QELVA_TX_TIMEOUT;
            }
        }
        sent += static_cast<int32_t>(done);
        if (refused != QELVA_SUCCESS) {
            *count = sent;
            return refused;
        }
    }
    *count = sent;
    return QELVA_SUCCESS;
}

} // namespace qelva::socketcan
