// qelva bridge NET INTERFACE: forwards frames and controller events both ways
// between a qelva net (a virtual net, a remote net, ...) and one of the
// kernel's CAN interfaces, until Ctrl-C or -T. Neither side hears its own
// frames back: the net's handle has no own reception, the interface's socket
// does not receive what it sent. What could not be forwarded is counted and
// reported at the end.
#include "arguments.h"
#include "commands.h"
#include "interrupt.h"
#include "kernel_port.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qelva::tool {

namespace {

// Two threads share one open net handle and one kernel port: netToInterface reads the net and
// sends to the port, interfaceToNet does the reverse, both in batches. They meet only in Counts,
// whose atomics hold the tallies, the time of the last traffic and a failure flag that ends both
// loops. The calling thread parses the settings, opens the port and then the net, and polls for a
// stop, a failure or the idle limit. It joins both threads before it prints the totals, because
// they borrow its local objects.
struct BridgeSettings {
    bool haveNet = false;
    uint32_t net = 0;
    std::string interface;
    uint64_t idleMs = 0;
    uint64_t txTimeoutMs = 1000;
};

const OptionEntry<BridgeSettings> BRIDGE_OPTIONS[] = {
    {nullptr, "MS", "stop when no frame came either way for MS milliseconds",
     setNonZero<&BridgeSettings::idleMs, UINT32_MAX>, 'T'},
    {"--tx-timeout", "MS", "wait up to MS for room on either side before dropping (1000)",
     [](BridgeSettings &s, const char *value) -> const char * {
         // Zero is accepted here as a number like any other. The largest value, 4294967294, still
         // fits the cast to uint32_t made for the sends and for the net's open settings.
         return parseNumber(value, UINT32_MAX - 1, s.txTimeoutMs);
     },
     0},
};

const CommandTable<BridgeSettings> BRIDGE_COMMAND = {
    "[options] NET INTERFACE",
    "Forwards frames and controller events both ways between a net and a\n"
    "SocketCAN interface (Linux), so that candump and Wireshark on the interface\n"
    "see the net and the net's applications see the interface's bus. Error frames\n"
    "become controller events and back. Runs until Ctrl-C or -T, then says how many\n"
    "frames went each way and how many were dropped, and why.",
    "argument",
    BRIDGE_OPTIONS,
    std::size(BRIDGE_OPTIONS),
    [](BridgeSettings &s, const char *argument) -> const char * {
        // The arguments are told apart by order alone: the first is the net, the second the
        // interface, and a third is refused with exit status 2. An empty interface argument leaves
        // the string empty, so runBridgeCommand still finds it missing.
        if (!s.haveNet) {
            s.haveNet = true;
            return parseNetName(argument, s.net);
        }
        if (!s.interface.empty())
            return "one net and one interface";
        s.interface = argument;
        return nullptr;
    },
    "  qelva bridge qelva16 vcan0\n"
    "  qelva bridge -T 2000 16 can0",
};

constexpr int BATCH = 256;
constexpr uint32_t READ_WAIT_MS = 50; // how soon each direction sees a stop

struct Counts {
    std::atomic<uint64_t> toInterface{0}, toNet{0};
    std::atomic<uint64_t> droppedToInterface{0}, droppedToNet{0}, netLosses{0};
    std::atomic<int64_t> lastActivityMs{0};
    std::atomic<bool> failed{false};
};

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void netToInterface(const Tool &tool, QelvaHandle handle, uint32_t net,
                    qelva::socketcan::KernelPort &port, const BridgeSettings &s, Counts &counts) {
    // On the heap: a static batch would lie in the zero pages every start maps.
    std::vector<FrameRecordX> batch(BATCH);
    FrameRecordX *records = batch.data();
    while (!stopRequested() && !counts.failed) {
        // The count goes in as the room in the batch and comes back as the records read, so it
        // must be set again before each read.
        int32_t count = BATCH;
        QelvaResult result = canReadX(handle, records, &count, nullptr);
        if (result == QELVA_RX_TIMEOUT)
            continue;
        if (result == QELVA_MESSAGE_LOST) {
            ++counts.netLosses; // counted by the net: its status has the number
            continue;
        }
        if (result != QELVA_SUCCESS) {
            reportFailure(tool, net, "read", result);
            counts.failed = true;
            return;
        }
        counts.lastActivityMs = nowMs();
        // What send does not report as sent is a drop: with 10 records read and 7 sent,
        // toInterface grows by 7 and droppedToInterface by 3. This loop makes no second try.
        int sent = port.send(records, count, static_cast<uint32_t>(s.txTimeoutMs));
        counts.toInterface += static_cast<uint64_t>(sent);
        counts.droppedToInterface += static_cast<uint64_t>(count - sent);
    }
}

void interfaceToNet(const Tool &tool, QelvaHandle handle, uint32_t net,
                    qelva::socketcan::KernelPort &port, Counts &counts) {
    std::vector<FrameRecordX> batch(BATCH);
    FrameRecordX *records = batch.data();
    while (!stopRequested() && !counts.failed) {
        int got = port.receive(records, BATCH, static_cast<int>(READ_WAIT_MS));
        if (got < 0) {
            std::fprintf(tool.err, "qelva bridge: interface: %s\n", port.why().c_str());
            counts.failed = true;
            return;
        }
        if (got == 0)
            continue;
        counts.lastActivityMs = nowMs();
        // canWriteX replaces the count with the records it took: 256 received and 200 taken add
        // 200 to toNet and 56 to droppedToNet.
        int32_t count = got;
        QelvaResult result = canWriteX(handle, records, &count, nullptr);
        counts.toNet += static_cast<uint64_t>(count);
        counts.droppedToNet += static_cast<uint64_t>(got - count);
        // A transmit timeout or a busy controller shows only in the dropped count. Other write
        // errors are printed as well, yet the loop goes on, whereas a failed read ends the bridge.
        if (result != QELVA_SUCCESS && result != QELVA_TX_TIMEOUT && result != QELVA_CONTR_BUSY)
            reportFailure(tool, net, "write", result);
    }
}

void report(const Tool &tool, const BridgeSettings &s, QelvaHandle handle,
            qelva::socketcan::KernelPort &port, const Counts &counts) {
    StatusRecord status{};
    uint32_t netDropped = canStatus(handle, &status) == QELVA_SUCCESS ? status.replyComposite : 0;
    std::fprintf(tool.err,
                 "qelva bridge: qelva%u -> %s: %llu frames, %llu dropped (%llu without a "
                 "SocketCAN form); %s -> qelva%u: %llu frames, %llu dropped; lost in the "
                 "net's queue: %u, in the interface's: %llu\n",
                 s.net, s.interface.c_str(), (unsigned long long)counts.toInterface.load(),
                 (unsigned long long)(counts.droppedToInterface.load() + port.skipped()),
                 (unsigned long long)port.skipped(), s.interface.c_str(), s.net,
                 (unsigned long long)counts.toNet.load(),
                 (unsigned long long)counts.droppedToNet.load(), netDropped,
                 (unsigned long long)port.drops());
}

} // namespace

int runBridgeCommand(const Tool &tool, int argc, char **argv) {
    BridgeSettings settings;
    int status = parseArguments(tool, BRIDGE_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (!settings.haveNet || settings.interface.empty())
        return usageError(tool, "a net and an interface are needed (see --help)");
    auto port = qelva::socketcan::makeKernelPort();
    std::string why = port->open(settings.interface);
    if (!why.empty()) {
        std::fprintf(tool.err, "qelva bridge: %s\n", why.c_str());
        return 1;
    }
    OpenSettings open;
    open.admitFrames = open.admitEvents = true;
    open.rxQueueSize = 4096;
    open.rxTimeout = READ_WAIT_MS;
    open.txTimeout = static_cast<uint32_t>(settings.txTimeoutMs);
    NetHandle handle;
    if (!openNet(tool, settings.net, open, handle))
        return 1;
    installInterruptHandler();
    Counts counts;
    // Set before the threads start, so that idle time counts from here. Left at 0, the age would
    // be the clock's whole reading, and -T could stop the bridge at its first check.
    counts.lastActivityMs = nowMs();
    // std::thread copies its arguments, and Counts holds atomics that cannot be copied, hence the
    // reference wrappers. The objects behind them must live until both joins.
    std::thread outward(netToInterface, std::cref(tool), handle.get(), settings.net,
                        std::ref(*port), std::cref(settings), std::ref(counts));
    std::thread inward(interfaceToNet, std::cref(tool), handle.get(), settings.net, std::ref(*port),
                       std::ref(counts));
    while (!stopRequested() && !counts.failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(READ_WAIT_MS));
        // Either direction refreshes the time, so one busy side keeps the bridge running. The
        // check comes about every 50 ms, so -T 2000 stops it roughly 2000 to 2050 ms after the
        // last frame.
        if (settings.idleMs != 0 &&
            nowMs() - counts.lastActivityMs.load() >= static_cast<int64_t>(settings.idleMs))
            requestStop();
    }
    requestStop();
    outward.join();
    inward.join();
    report(tool, settings, handle.get(), *port, counts);
    clearStopRequest();
    return counts.failed ? 1 : 0;
}

} // namespace qelva::tool
