// The plug-in's backend table and entry function. Every operation finds its
// handle record through the block's pluginExtension and checks that the
// record still serves that block.
#include "handles.h"
#include "overlapped.h"
#include "publish.h"
#include "transfers.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace qelva::virtual_bus {

namespace {

constexpr uint16_t VIRTUAL_VERSION = 0x1000; // 1.0.0, in the library's version layout
constexpr uint32_t NET_COUNT = 256;
constexpr uint32_t CMD_READ_CLOCK = 7;      // out 8: the shared clock now, microseconds
constexpr uint32_t CMD_CLOCK_FREQUENCY = 8; // out 8: its ticks per second
constexpr uint64_t CLOCK_FREQUENCY = 1000000;

template <typename Value> Value readArgument(const void *argument) {
    Value value;
    std::memcpy(&value, argument, sizeof value);
    return value;
}

template <typename Value> void writeArgument(void *argument, const Value &value) {
    std::memcpy(argument, &value, sizeof value);
}

QelvaResult runCommand(Handle &handle, uint32_t command, void *argument) {
    Bus &bus = handle.net->bus;
    PortRef port = handle.port;
    switch (command) {
    case QELVA_CMD_ID_ADD_DELETE:
        return bus.changeIdPair(port, static_cast<uint32_t *>(argument));
    case QELVA_CMD_ID_REGION:
        return bus.changeIdRegion(port, static_cast<uint32_t *>(argument));
    case QELVA_CMD_SET_BAUDRATE:
        return bus.setBaudrate(port, readArgument<uint32_t>(argument));
    case QELVA_CMD_GET_BAUDRATE: {
        uint32_t value = 0;
        QelvaResult result = bus.getBaudrate(port, value);
        if (result == QELVA_SUCCESS)
            writeArgument(argument, value);
        return result;
    }
    case QELVA_CMD_SET_BAUDRATE_X:
        return bus.setBaudrateX(port, readArgument<QelvaBaudrateX>(argument));
    case QELVA_CMD_GET_BAUDRATE_X: {
        QelvaBaudrateX value{};
        QelvaResult result = bus.getBaudrateX(port, value);
        if (result == QELVA_SUCCESS)
            writeArgument(argument, value);
        return result;
    }
    case QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X:
        return bus.setStandingBaudrateX(port, readArgument<QelvaBaudrateX>(argument));
    case QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD:
        return bus.setBusloadPeriod(port, readArgument<uint32_t>(argument));
    case QELVA_VIRTUAL_CMD_INJECT:
        return bus.inject(port, readArgument<QelvaVirtualInject>(argument));
    case QELVA_VIRTUAL_CMD_STATS: {
        QelvaVirtualStats stats{};
        QelvaResult result = bus.stats(port, stats);
        if (result == QELVA_SUCCESS)
            writeArgument(argument, stats);
        return result;
    }
    case CMD_READ_CLOCK:
        writeArgument(argument, static_cast<uint64_t>(bus.transport().nowNs() / 1000));
        return QELVA_SUCCESS;
    case CMD_CLOCK_FREQUENCY:
        writeArgument(argument, CLOCK_FREQUENCY);
        return QELVA_SUCCESS;
    default:
        return QELVA_NOT_SUPPORTED;
    }
}

// Frames a closing handle could not get onto the bus in time: counted with
// the net's discarded frames and said on standard error, since canClose
// itself must succeed.
void reportUnsent(Bus &bus, PortRef port) {
    uint32_t unsent = bus.discardQueued(port);
    if (unsent != 0)
        std::fprintf(stderr,
                     "qelva_virtual: %u frame(s) still queued at close did not reach the bus "
                     "within the handle's txTimeout; dropped\n",
                     unsent);
}

// ---- the backend table -------------------------------------------------

QelvaResult QELVA_CDECL opClose(HandleBlock *block) {
    Handle &handle = handleOf(block);
    const HandleBlock *expected = block;
    if (!handle.owner.compare_exchange_strong(expected, nullptr))
        return QELVA_INVALID_HANDLE;
    Bus &bus = handle.net->bus;
    // What the handle's sends were given goes on the bus before it closes,
    // within its txTimeout (at least the time the frames need on the wire).
    if (bus.drain(handle.port, handle.txTimeout) == QELVA_TX_TIMEOUT)
        reportUnsent(bus, handle.port);
    // Readers of this handle wake and leave (they find the record free);
    // its overlapped requests end with QELVA_HANDLE_FORCED_CLOSE.
    WaitWord &word = bus.receiveWord(handle.port.index);
    word.value.fetch_add(1);
    bus.transport().wake(word, handle.port.index);
    abandonOverlapped(handle, block);
    QelvaResult result;
    {
        std::lock_guard<std::mutex> taking(handle.reading); // the last reader has left
        result = bus.close(handle.port);
    }
    // Calls that entered before the close leave (a waiting sender wakes on
    // the activity the close made), then the net may be released.
    while (handle.calls.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    giveBackNetSlot(*handle.net);
    returnFreeHandle(handle);
    return result == QELVA_INVALID_HANDLE ? QELVA_SUCCESS : result;
}

template <typename Record>
QelvaResult QELVA_CDECL opTake(HandleBlock *block, Record *buffer, int32_t *count) {
    HandleCall call(handleOf(block), block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    return receiveRecords(handleOf(block), block, buffer, count, false);
}

template <typename Record>
QelvaResult QELVA_CDECL opRead(HandleBlock *block, Record *buffer, int32_t *count,
                               QelvaOverlapped *overlapped) {
    HandleCall call(handleOf(block), block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    if (overlapped != nullptr)
        return startOverlappedRead(handleOf(block), block, buffer, count, overlapped);
    return receiveRecords(handleOf(block), block, buffer, count, true);
}

template <typename Record>
QelvaResult QELVA_CDECL opSend(HandleBlock *block, Record *buffer, int32_t *count) {
    Handle &handle = handleOf(block);
    HandleCall call(handle, block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    return sendRecords(handle, block, buffer, count, handle.txTimeout);
}

template <typename Record>
QelvaResult QELVA_CDECL opWrite(HandleBlock *block, Record *buffer, int32_t *count,
                                QelvaOverlapped *overlapped) {
    if (overlapped == nullptr)
        return opSend(block, buffer, count);
    HandleCall call(handleOf(block), block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    return startOverlappedWrite(handleOf(block), block, buffer, count, overlapped);
}

template <typename Record>
QelvaResult QELVA_CDECL opOverlappedResult(HandleBlock *block, QelvaOverlapped *overlapped,
                                           int32_t *count, uint32_t wait) {
    return collectOverlapped(handleOf(block), block, overlapped, count, wait != 0, sizeof(Record));
}

// The status of a handle: the plug-in's version, the frames waiting in its
// receive queue (replyWordA, at most 0xFFFF) and the frames it dropped
// because the queue was full (replyComposite).
QelvaResult QELVA_CDECL opStatus(HandleBlock *block, StatusRecord *status) {
    Handle &handle = handleOf(block);
    if (status == nullptr)
        return QELVA_INVALID_PARAMETER;
    HandleCall call(handle, block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    Bus &bus = handle.net->bus;
    if (bus.dueNow())
        bus.advance();
    *status = StatusRecord{};
    status->driverVersion = VIRTUAL_VERSION;
    uint32_t waiting = bus.queued(handle.port.index);
    status->replyWordA = static_cast<uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting);
    status->replyComposite = bus.dropped(handle.port.index);
    return QELVA_SUCCESS;
}

QelvaResult QELVA_CDECL opIoctl(HandleBlock *block, uint32_t command, void *argument) {
    if (argument == nullptr)
        return QELVA_INVALID_PARAMETER;
    HandleCall call(handleOf(block), block);
    if (!call.live())
        return QELVA_INVALID_HANDLE;
    return runCommand(handleOf(block), command, argument);
}

const BackendOps VIRTUAL_OPS = {
    /* close                */ opClose,
    /* getOverlappedResult  */ opOverlappedResult<FrameRecord>,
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
    /* getOverlappedResultT */ opOverlappedResult<FrameRecordT>,
    /* takeX                */ opTake<FrameRecordX>,
    /* readX                */ opRead<FrameRecordX>,
    /* sendX                */ opSend<FrameRecordX>,
    /* writeX               */ opWrite<FrameRecordX>,
    /* getOverlappedResultX */ opOverlappedResult<FrameRecordX>,
};

QelvaResult openHandle(uint32_t net, uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize,
                       uint32_t txTimeout, uint32_t rxTimeout, HandleBlock *block) {
    NetSlot *slot = nullptr;
    if (QelvaResult mapped = takeNetSlot(net, slot))
        return mapped;
    PortRef port{};
    if (QelvaResult opened = slot->bus.open(mode, txQueueSize, rxQueueSize, port)) {
        giveBackNetSlot(*slot);
        return opened;
    }
    Handle *handle = nullptr;
    try {
        handle = &takeFreeHandle();
    } catch (const std::bad_alloc &) {
        slot->bus.close(port);
        giveBackNetSlot(*slot);
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    handle->net = slot;
    handle->port = port;
    handle->txTimeout = txTimeout;
    handle->rxTimeout = rxTimeout;
    handle->owner.store(block);
    qelva::kit::publish(block, &handle->extension, &VIRTUAL_OPS);
    return QELVA_SUCCESS;
}

} // namespace

} // namespace qelva::virtual_bus

extern "C" QelvaResult QELVA_CDECL virtualEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                                uint32_t rxQueueSize, uint32_t txTimeout,
                                                uint32_t rxTimeout, HandleBlock *block) {
    if (block == nullptr || net >= qelva::virtual_bus::NET_COUNT)
        return QELVA_INVALID_PARAMETER;
    try {
        return qelva::virtual_bus::openHandle(net, mode, txQueueSize, rxQueueSize, txTimeout,
                                              rxTimeout, block);
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
