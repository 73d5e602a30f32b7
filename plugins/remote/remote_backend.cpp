// The remote plug-in's backend table and entry function. Every operation
// finds its session through the handle block's pluginExtension; the session
// checks that it still serves that block.
#include "module_pin.h"
#include "publish.h"
#include "remote_entry.h"
#include "session.h"

#include <new>

namespace qelva::remote {

namespace {

constexpr uint16_t REMOTE_VERSION = 0x1000; // 1.0.0, in the library's version layout
constexpr uint32_t NET_COUNT = 256;
constexpr uint32_t MAX_QUEUE_SIZE = 65536;
// Frames converted per round of a send or a receive.
constexpr int32_t BATCH = 64;

Session &sessionOf(HandleBlock *block) {
    return *static_cast<ExtensionRecord *>(block->pluginExtension)->session;
}

template <typename Record>
QelvaResult sendRecords(HandleBlock *block, const Record *records, int32_t *count) {
    int32_t total = *count;
    if (total < 0 || (total > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    Session &session = sessionOf(block);
    // Every record is checked before any goes out: what the protocol, or
    // this server, cannot carry is refused, never sent as something else.
    for (int32_t i = 0; i < total; ++i) {
        qelva::socketcand::Frame frame;
        if (!qelva::socketcand::frameOf(records[i], frame) || !session.carries(frame)) {
            *count = 0;
            return QELVA_NOT_SUPPORTED;
        }
    }
    int32_t done = 0;
    do {
        qelva::socketcand::Frame frames[BATCH];
        int32_t batch = total - done < BATCH ? total - done : BATCH;
        for (int32_t i = 0; i < batch; ++i)
            qelva::socketcand::frameOf(records[done + i], frames[i]);
        QelvaResult result = session.send(block, frames, batch);
        if (result != QELVA_SUCCESS) {
            *count = done;
            return result;
        }
        done += batch;
    } while (done < total);
    return QELVA_SUCCESS; // every frame went: the count stays as it was
}

template <typename Record>
QelvaResult receiveRecords(HandleBlock *block, Record *records, int32_t *count, bool wait) {
    int32_t wanted = *count;
    if (wanted < 0 || (wanted > 0 && records == nullptr))
        return QELVA_INVALID_PARAMETER;
    *count = 0;
    Session &session = sessionOf(block);
    int32_t total = 0;
    QelvaResult result = QELVA_SUCCESS;
    do {
        qelva::socketcand::TimedFrame frames[BATCH];
        int32_t batch = wanted - total < BATCH ? wanted - total : BATCH;
        int32_t taken = 0;
        // Only the first round waits; later rounds take what is already there.
        result = session.receive(block, frames, batch, taken, wait && total == 0, total > 0);
        for (int32_t i = 0; i < taken; ++i)
            qelva::socketcand::storeFrame(frames[i], records[total + i]);
        total += taken;
        if (taken < batch)
            break;
    } while (result == QELVA_SUCCESS && total < wanted);
    *count = total;
    return total > 0 ? QELVA_SUCCESS : result;
}

QelvaResult QELVA_CDECL opClose(HandleBlock *block) {
    return sessionOf(block).close(block);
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

void storeWord(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t capped16(uint64_t value) {
    return static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value);
}

// The status of a remote handle (docs/remote-nets.md): frames waiting,
// frames in flight, frames dropped, connected or not, and the counters of
// what the server sent that could not be used.
QelvaResult QELVA_CDECL opStatus(HandleBlock *block, StatusRecord *status) {
    SessionCounters counters;
    QelvaResult result = sessionOf(block).counters(block, counters);
    if (result != QELVA_SUCCESS)
        return result;
    *status = StatusRecord{};
    status->driverVersion = REMOTE_VERSION;
    status->replyWordA = capped16(counters.waiting);
    status->replyWordB = capped16(counters.inFlight);
    status->replyComposite =
        static_cast<uint32_t>(counters.dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : counters.dropped);
    status->replyBytes[0] = counters.connected ? 1 : 0;
    storeWord(status->replyBytes + 2, counters.malformed);
    storeWord(status->replyBytes + 6, counters.serverErrors);
    storeWord(status->replyBytes + 10, counters.unconfirmed);
    status->replyWordC = capped16(counters.reconnects);
    return QELVA_SUCCESS;
}

QelvaResult QELVA_CDECL opIoctl(HandleBlock *block, uint32_t command, void *argument) {
    if (argument == nullptr)
        return QELVA_INVALID_PARAMETER;
    return sessionOf(block).command(block, command, argument);
}

const BackendOps REMOTE_OPS = {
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

} // namespace qelva::remote

extern "C" QelvaResult QELVA_CDECL remoteEntry(uint32_t net, uint32_t, uint32_t txQueueSize,
                                               uint32_t rxQueueSize, uint32_t txTimeout,
                                               uint32_t rxTimeout, HandleBlock *block) {
    using namespace qelva::remote;
    if (block == nullptr || net >= NET_COUNT || txQueueSize > MAX_QUEUE_SIZE ||
        rxQueueSize > MAX_QUEUE_SIZE)
        return QELVA_INVALID_PARAMETER;
    try {
        qelva::remote::config::NetConfig config;
        switch (qelva::remote::config::readNetConfig(*qelva::remote::config::openMachineRegistry(),
                                                     net, config)) {
        case qelva::remote::config::ConfigResult::Found:
            break;
        case qelva::remote::config::ConfigResult::NotConfigured:
            return QELVA_NET_NOT_FOUND;
        case qelva::remote::config::ConfigResult::Invalid:
            return QELVA_INVALID_PARAMETER;
        }
        // Worker threads run this library's code: it must stay loaded.
        pinThisModule();
        Session &session = Session::acquire();
        QelvaResult result = session.open(block, config, rxQueueSize, txTimeout, rxTimeout);
        if (result != QELVA_SUCCESS)
            return result;
        qelva::kit::publish(block, &session.extension, &REMOTE_OPS);
        return QELVA_SUCCESS;
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
