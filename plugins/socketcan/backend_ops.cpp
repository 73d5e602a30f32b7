// The plug-in's bus over the kit's slot table, and its entry function.
// Every operation finds its handle record through the block's
// pluginExtension and checks that the record still serves that block.
#include "commands.h"
#include "handle.h"
#include "link_commands.h"
#include "link_control.h"
#include "platform.h"
#include "publish.h"
#include "qelva_socketcan.h"
#include "slot_table.h"
#include "transfers.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace qelva::socketcan {

namespace {

using qelva::kit::answer;
using qelva::kit::answerClock;
using qelva::kit::argumentOf;

constexpr uint16_t SOCKETCAN_VERSION = 0x1000; // 1.0.0, in the library's version layout
// The entry function refuses a mode with a bit outside this mask.
constexpr uint32_t KNOWN_MODES =
    QELVA_SOCKETCAN_MODE_OWN_RECEPTION | QELVA_SOCKETCAN_MODE_LISTEN_ONLY;
// Stands in for a requested receive queue of 0.
constexpr uint32_t DEFAULT_QUEUE = 256;
constexpr uint32_t MAX_QUEUE = 65536;

// Runs a getter on a zeroed local and copies it to the caller's argument only on success, so a
// failed query leaves that argument unwritten. Value cannot be deduced from the parameters, so
// callers name it.
template <typename Value, typename Get>
QelvaResult answerWith(Handle &handle, void *argument, Get get) {
    Value value{};
    QelvaResult result = get(handle, value);
    if (result == QELVA_SUCCESS)
        answer(argument, value);
    return result;
}

// The bit-rate commands act on the interface (link_commands.h).
QelvaResult runLinkCommand(Handle &handle, uint32_t command, void *argument) {
    switch (command) {
    case QELVA_CMD_SET_BAUDRATE:
        return setBaudrate(handle, argumentOf<uint32_t>(argument));
    case QELVA_CMD_GET_BAUDRATE:
        return answerWith<uint32_t>(handle, argument, getBaudrate);
    case QELVA_CMD_SET_BAUDRATE_X:
        return setBaudrateX(handle, argumentOf<QelvaBaudrateX>(argument));
    case QELVA_CMD_GET_BAUDRATE_X:
        return answerWith<QelvaBaudrateX>(handle, argument, getBaudrateX);
    // What is no bit-rate command is tried as a clock query; answerClock tells whether it was one.
    default:
        return answerClock(command, argument, [&] { return receiveClockUs(); })
                   ? QELVA_SUCCESS
                   : QELVA_NOT_SUPPORTED;
    }
}

// The filter commands decoded by the kit, kept in the handle and the kernel.
QelvaResult runCommand(Handle &handle, uint32_t command, void *argument) {
    // The kit picks the callback: filter changes arrive as an id range with a remove flag, other
    // codes fall through to the link commands.
    return qelva::kit::runCommand(
        command, argument,
        [&](bool remove, uint32_t first, uint32_t last) {
            return changeFilter(handle, remove, first, last);
        },
        [&](uint32_t other, void *record) { return runLinkCommand(handle, other, record); });
}

// ---- the bus behind the kit's slot table -------------------------------

struct SocketcanBus {
    static constexpr bool OVERLAPPED = true;

    // A record outlives its handle and may be taken again for another block, so an operation on a
    // closed handle finds null or a different owner here and is refused.
    static bool serves(const HandleBlock *block) { return handleOf(block).owner.load() == block; }

    static QelvaResult close(HandleBlock *block) {
        Handle &handle = handleOf(block);
        const HandleBlock *expected = block;
        // The swap lets just one of several concurrent closes through; the others get
        // QELVA_INVALID_HANDLE. From here on serves() fails for this block. A failed exchange
        // overwrites its first argument, hence the copy in expected.
        if (!handle.owner.compare_exchange_strong(expected, nullptr))
            return QELVA_INVALID_HANDLE;
        // Waiting readers and writers wake and leave (they find the record
        // free); requests not started yet end with QELVA_HANDLE_FORCED_CLOSE.
        handle.socket.wake();
        qelva::kit::abandonRequests(block);
        {
            // Holding both locks means that no reader or writer still inside them is using the
            // socket while it is closed. The wake above has to come first, or this could wait as
            // long as a sleeping reader does.
            std::lock_guard<std::mutex> taking(handle.reading);
            std::lock_guard<std::mutex> sending(handle.writing);
            handle.socket.close();
        }
        // Comes last: once given back, the record can be taken by another open, so nothing here
        // may touch it afterwards.
        handles.giveBack(handle);
        return QELVA_SUCCESS;
    }

    template <typename Record>
    static QelvaResult receive(HandleBlock *block, Record *records, int32_t *count, bool wait) {
        return receiveRecords(handleOf(block), block, records, count,
                              wait ? Receiving::WAIT : Receiving::LOOK);
    }

    template <typename Record>
    static QelvaResult tryReceive(HandleBlock *block, Record *records, int32_t *count) {
        return receiveRecords(handleOf(block), block, records, count, Receiving::IF_FREE);
    }

    template <typename Record>
    static QelvaResult send(HandleBlock *block, const Record *records, int32_t *count) {
        Handle &handle = handleOf(block);
        return sendRecords(handle, block, records, count, handle.txTimeout);
    }

    template <typename Record>
    static QelvaResult trySend(HandleBlock *block, const Record *records, int32_t *count) {
        QelvaResult result = sendRecords(handleOf(block), block, records, count, 0);
        // With a timeout of 0, running out of time only means that the frames could not go at
        // once, so it becomes QELVA_IO_PENDING; other results pass unchanged.
        return result == QELVA_TX_TIMEOUT ? QELVA_IO_PENDING : result;
    }

    static QelvaResult status(HandleBlock *block, StatusRecord *status) {
        if (!serves(block))
            return QELVA_INVALID_HANDLE;
        *status = StatusRecord{};
        status->driverVersion = SOCKETCAN_VERSION;
        return fillStatus(handleOf(block), *status);
    }

    static QelvaResult command(HandleBlock *block, uint32_t command, void *argument) {
        if (!serves(block))
            return QELVA_INVALID_HANDLE;
        return runCommand(handleOf(block), command, argument);
    }
};

// Has static storage, so the pointer handed to publish() stays valid for as long as the plug-in is
// loaded.
constexpr BackendOps SOCKETCAN_OPS = qelva::kit::backendOps<SocketcanBus>();

// The interface named for the net, checked as the trace reports it: it
// exists, is a CAN interface, is up, and FD is possible where asked for.
QelvaResult checkInterface(uint32_t net, const NetConfig &config, LinkInfo &info, bool &fd) {
    const char *name = config.interface.c_str();
    int error = queryLink(config.interface, info);
    if (error != 0) {
        traceLine("net %u not served: no such interface %s (%s)", net, name, std::strerror(error));
        return QELVA_NET_NOT_FOUND;
    }
    // The MTU serves as the type test: 16 (classic) and 72 (FD) pass, while an Ethernet interface
    // with 1500 is refused.
    if (info.mtu != CAN_MTU && info.mtu != CANFD_MTU) {
        traceLine("net %u not served: %s is no CAN interface (MTU %u)", net, name, info.mtu);
        return QELVA_NET_NOT_FOUND;
    }
    if (!info.up) {
        traceLine("net %u not served: interface %s is down (ip link set %s up)", net, name, name);
        return QELVA_WRONG_DEVICE_STATE;
    }
    bool fdMtu = info.mtu == CANFD_MTU;
    if (config.fd == FdChoice::ON && !fdMtu) {
        traceLine("net %u not served: \"FD\"=1 but %s has the classic MTU %u", net, name, info.mtu);
        return QELVA_NOT_SUPPORTED;
    }
    // OFF forces classic even on an FD interface. ON gets here only with the FD MTU, and any other
    // choice follows the interface: MTU 72 gives true, 16 gives false.
    fd = config.fd == FdChoice::OFF ? false : fdMtu;
    return QELVA_SUCCESS;
}

// Traces a failed socket open and maps its errno to a result. ENODEV is possible although the
// interface was checked before, since it can vanish in between.
QelvaResult socketFailure(uint32_t net, const char *name, int error) {
    traceLine("net %u not served: socket on %s: %s", net, name, std::strerror(error));
    if (error == EPERM || error == EACCES)
        return 5; // ERROR_ACCESS_DENIED
    return error == ENODEV ? QELVA_NET_NOT_FOUND : QELVA_INSUFFICIENT_RESOURCES;
}

QelvaResult openHandle(uint32_t net, uint32_t mode, uint32_t rxQueueSize, uint32_t txTimeout,
                       uint32_t rxTimeout, HandleBlock *block) {
    NetConfig config;
    std::string why;
    ConfigResult configured = readNetConfig(net, config, why);
    if (configured != ConfigResult::FOUND) {
        traceLine("net %u not served: %s", net, why.c_str());
        return configured == ConfigResult::INVALID ? QELVA_INVALID_PARAMETER : QELVA_NET_NOT_FOUND;
    }
    LinkInfo info;
    bool fd = false;
    // A non-zero result ends the open. These checks run before a record is taken, so refusing here
    // has nothing to give back.
    if (QelvaResult refused = checkInterface(net, config, info, fd))
        return refused;
    uint32_t queue = rxQueueSize == 0 ? DEFAULT_QUEUE : rxQueueSize;
    // The record may have served an earlier handle, so its settings, filter, ring and counters are
    // all set anew before it is published.
    Handle &handle = handles.take();
    handle.net = net;
    handle.config = config;
    handle.ifindex = info.index;
    handle.fd = fd;
    // Configuration and mode bits are ORed: an open can switch the option on, but cannot switch
    // off what the configuration enables. The same holds for listenOnly.
    handle.ownReception = config.ownReception || (mode & QELVA_SOCKETCAN_MODE_OWN_RECEPTION) != 0;
    handle.listenOnly = config.listenOnly || (mode & QELVA_SOCKETCAN_MODE_LISTEN_ONLY) != 0;
    handle.txTimeout = txTimeout;
    handle.rxTimeout = rxTimeout;
    handle.filter.clear();
    handle.filterEmpty.store(true);
    handle.filterExact.store(true);
    // The margin beyond the requested queue holds one full socket batch in which each frame is an
    // error frame yielding the maximum number of events. A request of 0 gives 256 entries plus
    // that margin.
    handle.ring.assign(queue + SOCKET_BATCH * MAX_EVENTS_PER_ERROR_FRAME, BusFrame{});
    handle.ringHead = handle.ringCount = 0;
    handle.lossPending = false;
    handle.kernelDrops = 0;
    handle.view = ControllerView{};
    handle.batch.resize(SOCKET_BATCH);
    // A non-zero errno means failure. The owner is not set yet, so the record goes straight back
    // without the steps of close().
    if (int error = handle.socket.open(info.index, fd, handle.ownReception, queue)) {
        handles.giveBack(handle);
        return socketFailure(net, config.interface.c_str(), error);
    }
    traceLine("net %u served by %s (%s, MTU %u%s%s%s)", net, config.interface.c_str(),
              info.kind.empty() ? "?" : info.kind.c_str(), info.mtu, fd ? ", FD" : "",
              handle.ownReception ? ", own reception" : "",
              handle.listenOnly ? ", listen-only" : "");
    // The owner must be stored before publishing: an operation arriving right after publish()
    // checks it through serves() and would otherwise be refused.
    handle.owner.store(block);
    qelva::kit::publish(block, &handle.extension, &SOCKETCAN_OPS);
    return QELVA_SUCCESS;
}

} // namespace

// Maps the errno of a failed send to a result. ENETDOWN is ambiguous, so the controller state last
// kept in the handle decides: bus-off gives QELVA_CONTR_OFF_BUS, anything else counts as an
// interface that is down.
QelvaResult sendFailure(const Handle &handle, int error) {
    switch (error) {
    case ENETDOWN:
        return handle.view.state == CONTROLLER_STATE_BUS_OFF ? QELVA_CONTR_OFF_BUS
                                                             : QELVA_WRONG_DEVICE_STATE;
    case EINVAL:
        return QELVA_INVALID_PARAMETER;
    case ENXIO:
    case ENODEV:
        return QELVA_NET_NOT_FOUND;
    default:
        return QELVA_TX_ERROR;
    }
}

} // namespace qelva::socketcan

extern "C" __attribute__((visibility("default"))) QelvaResult QELVA_CDECL
socketcanEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize,
               uint32_t txTimeout, uint32_t rxTimeout, HandleBlock *block) {
    (void)txQueueSize; // the interface's own transmit queue holds the frames
    if (block == nullptr || net >= qelva::kit::NET_COUNT)
        return QELVA_INVALID_PARAMETER;
    // Unknown mode bits are refused rather than ignored. A queue of 65536 is accepted and 65537 is
    // not, which also bounds the ring allocated in openHandle.
    if ((mode & ~qelva::socketcan::KNOWN_MODES) != 0 || rxQueueSize > qelva::socketcan::MAX_QUEUE)
        return QELVA_INVALID_PARAMETER;
    // Exceptions must not cross the C interface; a failed allocation of the record or its ring,
    // for example, ends here as a result code.
    try {
        return qelva::socketcan::openHandle(net, mode, rxQueueSize, txTimeout, rxTimeout, block);
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
