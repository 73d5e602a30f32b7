// The plug-in's bus over the kit's slot table, and its entry function.
// Every operation finds its handle record through the block's
// pluginExtension and checks that the record still serves that block.
#include "commands.h"
#include "handles.h"
#include "publish.h"
#include "slot_table.h"
#include "transfers.h"

#include <cstdio>
#include <new>
#include <thread>

namespace qelva::virtual_bus {

namespace {

constexpr uint16_t VIRTUAL_VERSION = 0x1000; // 1.0.0, in the library's version layout

// The bit-rate commands act on the net; the plug-in's own commands.
QelvaResult runBusCommand(Bus &bus, PortRef port, uint32_t command, void *argument) {
    switch (command) {
    case QELVA_CMD_SET_BAUDRATE:
        return bus.setBaudrate(port, kit::argumentOf<uint32_t>(argument));
    case QELVA_CMD_GET_BAUDRATE: {
        uint32_t value = 0;
        QelvaResult result = bus.getBaudrate(port, value);
        if (result == QELVA_SUCCESS)
            kit::answer(argument, value);
        return result;
    }
    case QELVA_CMD_SET_BAUDRATE_X:
        return bus.setBaudrateX(port, kit::argumentOf<QelvaBaudrateX>(argument));
    case QELVA_CMD_GET_BAUDRATE_X: {
        QelvaBaudrateX value{};
        QelvaResult result = bus.getBaudrateX(port, value);
        if (result == QELVA_SUCCESS)
            kit::answer(argument, value);
        return result;
    }
    case QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X:
        return bus.setStandingBaudrateX(port, kit::argumentOf<QelvaBaudrateX>(argument));
    case QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD:
        return bus.setBusloadPeriod(port, kit::argumentOf<uint32_t>(argument));
    case QELVA_VIRTUAL_CMD_INJECT:
        return bus.inject(port, kit::argumentOf<QelvaVirtualInject>(argument));
    case QELVA_VIRTUAL_CMD_STATS: {
        QelvaVirtualStats stats{};
        QelvaResult result = bus.stats(port, stats);
        if (result == QELVA_SUCCESS)
            kit::answer(argument, stats);
        return result;
    }
    default:
        return kit::answerClock(command, argument, [&] { return bus.transport().nowNs() / 1000; })
                   ? QELVA_SUCCESS
                   : QELVA_NOT_SUPPORTED;
    }
}

// The filter commands decoded by the kit, kept in the shared segment.
QelvaResult runCommand(Handle &handle, uint32_t command, void *argument) {
    Bus &bus = handle.net->bus;
    PortRef port = handle.port;
    return qelva::kit::runCommand(
        command, argument,
        [&](bool remove, uint32_t first, uint32_t last) {
            return bus.changeFilter(port, remove, first, last);
        },
        [&](uint32_t other, void *record) { return runBusCommand(bus, port, other, record); });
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

// ---- the bus behind the kit's slot table -------------------------------

struct VirtualBus {
    static constexpr bool OVERLAPPED = true;

    static QelvaResult close(HandleBlock *block) {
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
        qelva::kit::abandonRequests(block);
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
        handles.giveBack(handle);
        return result == QELVA_INVALID_HANDLE ? QELVA_SUCCESS : result;
    }

    template <typename Record>
    static QelvaResult receive(HandleBlock *block, Record *records, int32_t *count, bool wait) {
        Handle &handle = handleOf(block);
        HandleCall call(handle, block);
        if (!call.live())
            return QELVA_INVALID_HANDLE;
        return receiveRecords(handle, block, records, count,
                              wait ? Receiving::WAIT : Receiving::LOOK);
    }

    template <typename Record>
    static QelvaResult tryReceive(HandleBlock *block, Record *records, int32_t *count) {
        Handle &handle = handleOf(block);
        HandleCall call(handle, block);
        if (!call.live())
            return QELVA_INVALID_HANDLE;
        return receiveRecords(handle, block, records, count, Receiving::IF_FREE);
    }

    template <typename Record>
    static QelvaResult send(HandleBlock *block, const Record *records, int32_t *count) {
        Handle &handle = handleOf(block);
        HandleCall call(handle, block);
        if (!call.live())
            return QELVA_INVALID_HANDLE;
        return sendRecords(handle, block, records, count, handle.txTimeout);
    }

    template <typename Record>
    static QelvaResult trySend(HandleBlock *block, const Record *records, int32_t *count) {
        Handle &handle = handleOf(block);
        HandleCall call(handle, block);
        if (!call.live())
            return QELVA_INVALID_HANDLE;
        QelvaResult result = sendRecords(handle, block, records, count, 0); // no waiting here
        return result == QELVA_TX_TIMEOUT ? QELVA_IO_PENDING : result;
    }

    static bool serves(const HandleBlock *block) { return handleOf(block).owner.load() == block; }

    // The plug-in's version, the frames waiting in the handle's receive
    // queue (replyWordA, at most 0xFFFF) and the frames it dropped because
    // the queue was full (replyComposite).
    static QelvaResult status(HandleBlock *block, StatusRecord *status) {
        Handle &handle = handleOf(block);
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

    static QelvaResult command(HandleBlock *block, uint32_t command, void *argument) {
        Handle &handle = handleOf(block);
        HandleCall call(handle, block);
        if (!call.live())
            return QELVA_INVALID_HANDLE;
        return runCommand(handle, command, argument);
    }
};

constexpr BackendOps VIRTUAL_OPS = qelva::kit::backendOps<VirtualBus>();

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
        handle = &handles.take();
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
    if (block == nullptr || net >= qelva::kit::NET_COUNT)
        return QELVA_INVALID_PARAMETER;
    try {
        return qelva::virtual_bus::openHandle(net, mode, txQueueSize, rxQueueSize, txTimeout,
                                              rxTimeout, block);
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
