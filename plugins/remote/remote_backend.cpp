// The remote plug-in's bus over the kit's slot table, and its entry
// function. Every operation finds its session through the handle block's
// pluginExtension; the session checks that it still serves that block.
#include "module_pin.h"
#include "publish.h"
#include "remote_entry.h"
#include "session.h"
#include "slot_table.h"

namespace qelva::remote {

using namespace qelva::kit;

namespace {

constexpr uint16_t REMOTE_VERSION = 0x1000; // 1.0.0, in the library's version layout
constexpr uint32_t MAX_QUEUE_SIZE = 65536;
// Frames converted per round of a send or a receive.
constexpr int32_t BATCH = 64;

void storeWord(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t capped16(uint64_t value) {
    return static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value);
}

// The bus behind the kit's slot table: every operation goes to the
// handle's session, which checks that it still serves the block.
struct RemoteBus {
    static QelvaResult close(HandleBlock *block) { return ownerOf<Session>(block).close(block); }

    template <typename Record>
    static QelvaResult send(HandleBlock *block, const Record *records, int32_t *count) {
        int32_t total = *count;
        Session &session = ownerOf<Session>(block);
        // Every record is checked before any goes out: what the protocol, or
        // this server, cannot carry is refused, never sent as something else.
        for (int32_t i = 0; i < total; ++i) {
            if (!session.carries(frameOf(records[i]))) {
                *count = 0;
                return QELVA_NOT_SUPPORTED;
            }
        }
        int32_t done = 0;
        do {
            Frame frames[BATCH];
            int32_t batch = total - done < BATCH ? total - done : BATCH;
            for (int32_t i = 0; i < batch; ++i)
                loadFrame(records[done + i], frames[i]);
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
    static QelvaResult receive(HandleBlock *block, Record *records, int32_t *count, bool wait) {
        int32_t wanted = *count;
        *count = 0;
        Session &session = ownerOf<Session>(block);
        int32_t total = 0;
        QelvaResult result = QELVA_SUCCESS;
        do {
            Frame frames[BATCH];
            int32_t batch = wanted - total < BATCH ? wanted - total : BATCH;
            int32_t taken = 0;
            // Only the first round waits; later rounds take what is already there.
            result = session.receive(block, frames, batch, taken, wait && total == 0, total > 0);
            for (int32_t i = 0; i < taken; ++i)
                storeFrame(frames[i], records[total + i]);
            total += taken;
            if (taken < batch)
                break;
        } while (result == QELVA_SUCCESS && total < wanted);
        *count = total;
        return total > 0 ? QELVA_SUCCESS : result;
    }

    // The status of a remote handle (docs/remote-nets.md): frames waiting,
    // frames in flight, frames dropped, connected or not, and the counters of
    // what the server sent that could not be used.
    static QelvaResult status(HandleBlock *block, StatusRecord *status) {
        SessionCounters counters;
        QelvaResult result = ownerOf<Session>(block).counters(block, counters);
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

    static QelvaResult command(HandleBlock *block, uint32_t command, void *argument) {
        return ownerOf<Session>(block).command(block, command, argument);
    }
};

// Overlapped requests are not supported: every operation completes before it returns.
constexpr BackendOps REMOTE_OPS = backendOps<RemoteBus>();

} // namespace

} // namespace qelva::remote

extern "C" QelvaResult QELVA_CDECL remoteEntry(uint32_t net, uint32_t, uint32_t txQueueSize,
                                               uint32_t rxQueueSize, uint32_t txTimeout,
                                               uint32_t rxTimeout, HandleBlock *block) {
    using namespace qelva::remote;
    if (!validOpen(net, txQueueSize, rxQueueSize, block, MAX_QUEUE_SIZE))
        return QELVA_INVALID_PARAMETER;
    try {
        qelva::remote::config::NetConfig config;
        switch (
            qelva::remote::config::readNetConfig(*qelva::kit::openMachineRegistry(), net, config)) {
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
        publish(block, &session.extension, &REMOTE_OPS);
        return QELVA_SUCCESS;
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
