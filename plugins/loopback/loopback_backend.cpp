// The loopback plug-in's backend table and entry function. Every operation
// finds its port through the handle block's pluginExtension and checks,
// under the port's lock, that the port still serves that block.
#include "loopback_entry.h"
#include "virtual_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace loopback {

namespace {

constexpr uint16_t LOOPBACK_VERSION = 0x1000; // 1.0.0, in the library's version layout
constexpr uint32_t NET_COUNT = 256;
constexpr uint32_t MAX_QUEUE_SIZE = 65536;
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

Port &portOf(HandleBlock *block) {
    return *static_cast<ExtensionRecord *>(block->pluginExtension)->port;
}

// ---- sending -----------------------------------------------------------

template <typename Record>
QelvaResult sendRecords(HandleBlock *block, const Record *records, int32_t *count) {
    if (*count < 0 || (*count > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    Port &port = portOf(block);
    uint32_t net = 0;
    {
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return QELVA_INVALID_HANDLE;
        net = port.net;
    }
    BusFrame frames[SEND_BATCH];
    for (int32_t done = 0; done < *count;) {
        uint32_t batch = static_cast<uint32_t>(std::min<int32_t>(*count - done, SEND_BATCH));
        for (uint32_t index = 0; index < batch; ++index)
            frames[index] = busFrameOf(records[done + static_cast<int32_t>(index)]);
        deliver(net, port, frames, batch);
        done += static_cast<int32_t>(batch);
    }
    return QELVA_SUCCESS; // the bus takes every frame at once: the count stays as it was
}

// ---- receiving ---------------------------------------------------------

bool frameOrNews(const Port &port, const HandleBlock *block) {
    return port.owner != block || !port.queue.empty() || port.queue.lossPending();
}

// A reader watches for a delivery this long, yielding between looks, before
// it sleeps: a busy bus then costs no wake-up at all.
constexpr auto WATCH_TIME = std::chrono::microseconds(50);

// Waits for a frame, a loss, the port's close or the receive timeout. Senders
// wake the port only while it counts a waiter.
void waitForFrame(Port &port, std::unique_lock<std::mutex> &held, const HandleBlock *block) {
    auto ready = [&] { return frameOrNews(port, block); };
    if (port.rxTimeout == 0)
        return; // a read that does not wait
    uint32_t seen = port.arrivals.load(std::memory_order_acquire);
    held.unlock();
    auto until = std::chrono::steady_clock::now() + WATCH_TIME;
    while (port.arrivals.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    held.lock();
    if (ready())
        return;
    ++port.waiters;
    if (port.rxTimeout == WAIT_FOREVER)
        port.changed.wait(held, ready);
    else
        port.changed.wait_for(held, std::chrono::milliseconds(port.rxTimeout), ready);
    --port.waiters;
}

// The record formats that carry a timestamp.
template <typename Record> constexpr bool CARRIES_TIMESTAMP = true;
template <> constexpr bool CARRIES_TIMESTAMP<FrameRecord> = false;

// Copies the frame into the record; a frame sent before any port of its net
// asked for timestamps is stamped with the time it is taken.
template <typename Record>
void storeReceived(const BusFrame &frame, Record &record, uint64_t &takenAt) {
    if (!CARRIES_TIMESTAMP<Record> || frame.stamped) {
        storeFrame(frame, record);
        return;
    }
    if (takenAt == 0)
        takenAt = nowMicroseconds();
    BusFrame stamped = frame;
    stamped.timestamp = takenAt;
    storeFrame(stamped, record);
}

template <typename Record>
QelvaResult receiveRecords(HandleBlock *block, Record *records, int32_t *count, bool wait) {
    int32_t wanted = *count;
    if (wanted < 0 || (wanted > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    *count = 0;
    Port &port = portOf(block);
    std::unique_lock<std::mutex> held(port.lock);
    if (port.owner != block)
        return QELVA_INVALID_HANDLE;
    if (wanted == 0)
        return QELVA_SUCCESS;
    if (CARRIES_TIMESTAMP<Record>)
        wantTimestamps(port.net);
    if (wait && port.queue.empty() && !port.queue.lossPending() && !port.filter.empty())
        waitForFrame(port, held, block);
    if (port.owner != block)
        return QELVA_HANDLE_FORCED_CLOSE; // closed while this call waited
    if (port.queue.takeLossReport())
        return QELVA_MESSAGE_LOST;
    if (port.queue.empty()) {
        if (port.filter.empty())
            return QELVA_NO_ID_ENABLED;
        return wait ? QELVA_RX_TIMEOUT : QELVA_SUCCESS;
    }
    int32_t taken = 0;
    uint64_t takenAt = 0;
    for (; taken < wanted && !port.queue.empty(); ++taken) {
        storeReceived(port.queue.front(), records[taken], takenAt);
        port.queue.pop();
    }
    *count = taken;
    return QELVA_SUCCESS;
}

// ---- control commands --------------------------------------------------

// {first, last} identifier words of QELVA_CMD_ID_ADD_DELETE; bit 31 marks a delete.
QelvaResult changeIdPair(Port &port, uint32_t *pair) {
    bool remove = (pair[0] & QELVA_ID_DELETE_FLAG) != 0;
    uint32_t first = filterKey(pair[0] & ~QELVA_ID_DELETE_FLAG);
    uint32_t last = filterKey(pair[1] & ~QELVA_ID_DELETE_FLAG);
    if (last < first || lastKeyOfSpace(first) != lastKeyOfSpace(last))
        return QELVA_INVALID_PARAMETER;
    if (remove)
        port.filter.remove(first, last);
    else
        port.filter.add(first, last);
    return QELVA_SUCCESS;
}

// {first identifier word, count} of QELVA_CMD_ID_REGION; the region is cut
// at the end of its identifier space, and the count that was used is
// written back.
QelvaResult changeIdRegion(Port &port, uint32_t *pair) {
    bool remove = (pair[0] & QELVA_ID_DELETE_FLAG) != 0;
    uint32_t first = filterKey(pair[0] & ~QELVA_ID_DELETE_FLAG);
    if (pair[1] == 0)
        return QELVA_SUCCESS;
    uint64_t wantedLast = static_cast<uint64_t>(first) + pair[1] - 1;
    uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(wantedLast, lastKeyOfSpace(first)));
    if (remove)
        port.filter.remove(first, last);
    else
        port.filter.add(first, last);
    pair[1] = last - first + 1;
    return QELVA_SUCCESS;
}

QelvaResult runCommand(Port &port, uint32_t command, void *argument) {
    switch (command) {
    case QELVA_CMD_ID_ADD_DELETE:
        return changeIdPair(port, static_cast<uint32_t *>(argument));
    case QELVA_CMD_ID_REGION:
        return changeIdRegion(port, static_cast<uint32_t *>(argument));
    case QELVA_CMD_SET_BAUDRATE:
        std::memcpy(&port.baudrate, argument, sizeof port.baudrate);
        return QELVA_SUCCESS;
    case QELVA_CMD_GET_BAUDRATE:
        std::memcpy(argument, &port.baudrate, sizeof port.baudrate);
        return QELVA_SUCCESS;
    case QELVA_CMD_SET_BAUDRATE_X:
        std::memcpy(&port.baudrateX, argument, sizeof port.baudrateX);
        return QELVA_SUCCESS;
    case QELVA_CMD_GET_BAUDRATE_X:
        std::memcpy(argument, &port.baudrateX, sizeof port.baudrateX);
        return QELVA_SUCCESS;
    default:
        return QELVA_NOT_SUPPORTED;
    }
}

// ---- the backend table -------------------------------------------------

QelvaResult QELVA_CDECL opClose(HandleBlock *block) {
    return closePort(portOf(block), block) ? QELVA_SUCCESS : QELVA_INVALID_HANDLE;
}

// Overlapped requests are not supported: every operation completes before it returns.
QelvaResult QELVA_CDECL opOverlappedResult(HandleBlock *, QelvaOverlapped *, int32_t *count,
                                           uint32_t) {
    *count = 0;
    return QELVA_NOT_SUPPORTED;
}

template <typename Record>
QelvaResult QELVA_CDECL opTake(HandleBlock *block, Record *buffer, int32_t *count) {
    return receiveRecords(block, buffer, count, false);
}

template <typename Record>
QelvaResult QELVA_CDECL opRead(HandleBlock *block, Record *buffer, int32_t *count,
                               QelvaOverlapped *overlapped) {
    if (overlapped != nullptr)
        return QELVA_NOT_SUPPORTED;
    return receiveRecords(block, buffer, count, true);
}

template <typename Record>
QelvaResult QELVA_CDECL opSend(HandleBlock *block, Record *buffer, int32_t *count) {
    return sendRecords(block, buffer, count);
}

template <typename Record>
QelvaResult QELVA_CDECL opWrite(HandleBlock *block, Record *buffer, int32_t *count,
                                QelvaOverlapped *overlapped) {
    if (overlapped != nullptr)
        return QELVA_NOT_SUPPORTED;
    return sendRecords(block, buffer, count);
}

// The status of a loopback handle: its own version, the frames waiting in
// its receive queue (replyWordA, at most 0xFFFF) and the frames it dropped
// because the queue was full (replyComposite).
QelvaResult QELVA_CDECL opStatus(HandleBlock *block, StatusRecord *status) {
    Port &port = portOf(block);
    std::lock_guard<std::mutex> hold(port.lock);
    if (port.owner != block)
        return QELVA_INVALID_HANDLE;
    *status = StatusRecord{};
    status->driverVersion = LOOPBACK_VERSION;
    size_t waiting = port.queue.size();
    status->replyWordA = static_cast<uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting);
    uint64_t dropped = port.queue.dropped();
    status->replyComposite = static_cast<uint32_t>(dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : dropped);
    return QELVA_SUCCESS;
}

QelvaResult QELVA_CDECL opIoctl(HandleBlock *block, uint32_t command, void *argument) {
    if (argument == nullptr)
        return QELVA_INVALID_PARAMETER;
    Port &port = portOf(block);
    std::lock_guard<std::mutex> hold(port.lock);
    if (port.owner != block)
        return QELVA_INVALID_HANDLE;
    QelvaResult result = QELVA_INSUFFICIENT_RESOURCES;
    try {
        result = runCommand(port, command, argument);
    } catch (const std::bad_alloc &) {
    }
    filterChanged(port);
    return result;
}

const BackendOps LOOPBACK_OPS = {
    /* close                */ opClose,
    /* getOverlappedResult  */ opOverlappedResult,
    /* take                 */ opTake<FrameRecord>,
    /* read                 */ opRead<FrameRecord>,
    /* send                 */ opSend<FrameRecord>,
    /* write                */ opWrite<FrameRecord>,
    /* status               */ opStatus,
    /* ioctl                */ opIoctl,
    /* takeT                */ opTake<FrameRecordT>,
    /* readT                */ opRead<FrameRecordT>,
    /* sendT                */ opSend<FrameRecordT>,
    /* writeT               */ opWrite<FrameRecordT>,
    /* getOverlappedResultT */ opOverlappedResult,
    /* takeX                */ opTake<FrameRecordX>,
    /* readX                */ opRead<FrameRecordX>,
    /* sendX                */ opSend<FrameRecordX>,
    /* writeX               */ opWrite<FrameRecordX>,
    /* getOverlappedResultX */ opOverlappedResult,
};

} // namespace

} // namespace loopback

extern "C" QelvaResult QELVA_CDECL loopbackEntry(uint32_t net, uint32_t, uint32_t txQueueSize,
                                                 uint32_t rxQueueSize, uint32_t, uint32_t rxTimeout,
                                                 HandleBlock *block) {
    using namespace loopback;
    if (block == nullptr || net >= NET_COUNT || txQueueSize > MAX_QUEUE_SIZE ||
        rxQueueSize > MAX_QUEUE_SIZE)
        return QELVA_INVALID_PARAMETER;
    try {
        Port &port = openPort(block, net, txQueueSize, rxQueueSize, rxTimeout);
        // The extension first, then the table in one release store: a call
        // that finds the table finds the extension.
        block->pluginExtension = &port.extension;
        __atomic_store_n(&block->ops, &LOOPBACK_OPS, __ATOMIC_RELEASE);
        return QELVA_SUCCESS;
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
