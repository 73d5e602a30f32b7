// Before a bus is open: "< open qelvaN >" gives the client a handle of its
// own on the net, which admits every identifier; the session is then in the
// broadcast manager's mode, as socketcand's is after "open". Before it, the
// bus may be configured as socketcand's clients do:
//   < qelvaN B BITRATE SAMPLE_POINT TQ PROP_SEG PHASE_SEG1 PHASE_SEG2 SJW BRP >
//   < qelvaN C LISTEN_ONLY LOOPBACK THREE_SAMPLES >
// The bit rate (the other timing values are the net's own) and listen-only
// become the handle's bit rate (canSetBaudrate, with LOM_FLAG); loopback
// becomes the virtual bus's own reception. Three samples has no
// counterpart and is refused. Also the mode switches shared by every mode.
#include "client_session.h"

#include <cstdio>
#include <string>

namespace qelva::gateway {

namespace {

using qelva::socketcand::Command;

constexpr uint32_t RX_QUEUE_SIZES[] = {32768, 4096, 1024, 256};
constexpr uint32_t TX_QUEUE_SIZE = 256;
constexpr uint32_t TX_TIMEOUT_MS = 1000;
constexpr uint32_t FORWARD_READ_TIMEOUT_MS = 100;
constexpr uint32_t MODE_OWN_RECEPTION = 0x1; // the virtual bus's, for "loopback"

// Up to `count` integers after "< NAME X"; false unless there are exactly `count`.
bool readIntegers(std::string_view text, size_t count, long *values) {
    std::string copy(text.substr(1, text.size() - 2)); // without the brackets
    char name[64];
    char op = 0;
    int used = 0;
    if (std::sscanf(copy.c_str(), " %63s %c%n", name, &op, &used) != 2)
        return false;
    const char *at = copy.c_str() + used;
    for (size_t i = 0; i < count; ++i) {
        char *end = nullptr;
        values[i] = std::strtol(at, &end, 10);
        if (end == at)
            return false;
        at = end;
    }
    while (*at == ' ')
        ++at;
    return *at == '\0';
}

} // namespace

// "< qelvaN B ... >" and "< qelvaN C ... >": true when the line was one.
bool ClientSession::configureBus(std::string_view text) {
    std::string copy(text.substr(1, text.size() - 2));
    char name[64] = {};
    char op = 0;
    if (std::sscanf(copy.c_str(), " %63s %c", name, &op) != 2 || (op != 'B' && op != 'C'))
        return false;
    uint32_t net = 0;
    if (!served_.netOfBus(name, net)) {
        reply(Command::Error, "could not open bus"); // socketcand's words
        end();
        return true;
    }
    long values[8] = {};
    bool good = false;
    if (op == 'B' && readIntegers(text, 8, values) && values[0] > 0 && values[0] <= 8000000) {
        busSetup_.bitrate = static_cast<uint32_t>(values[0]);
        good = true;
    } else if (op == 'C' && readIntegers(text, 3, values) && values[2] == 0) {
        busSetup_.listenOnly = values[0] != 0;
        busSetup_.loopback = values[1] != 0;
        good = true;
    }
    if (!good) {
        reply(Command::Error, std::string("configuring interface ") + name);
        end(); // as socketcand: the connection ends
        return true;
    }
    if (busSetup_.set && busSetup_.net != net)
        busSetup_ = BusSetup{}; // settings are for one bus
    busSetup_.net = net;
    busSetup_.set = true;
    reply(Command::Ok);
    return true;
}

void ClientSession::switchMode(Mode mode) {
    if (mode_ == Mode::NoBus) {
        reply(Command::Error, "no bus open");
        return;
    }
    stopForwarding(false);
    {
        std::lock_guard<std::mutex> hold(bcmLock_);
        bcm_.clear(); // the jobs end with the mode, as socketcand's
    }
    statisticsMs_ = 0;
    if (mode == Mode::Raw)
        discardQueued(); // raw mode starts at the switch
    mode_ = mode;
    reply(Command::Ok); // before any frame, so the answer comes first
    startForwarding();
}

void ClientSession::openBus(const char *name) {
    uint32_t net = 0;
    if (!served_.netOfBus(name, net)) {
        reply(Command::Error, "could not open bus"); // socketcand's words
        end();                                       // and the connection ends
        return;
    }
    // The largest receive queue the net's backend takes.
    QelvaHandle handle = nullptr;
    QelvaResult result = QELVA_INVALID_PARAMETER;
    for (uint32_t rxQueueSize : RX_QUEUE_SIZES) {
        result = canOpen(net, 0, TX_QUEUE_SIZE, rxQueueSize, TX_TIMEOUT_MS, FORWARD_READ_TIMEOUT_MS,
                         &handle);
        if (result != QELVA_INVALID_PARAMETER)
            break;
    }
    if (result != QELVA_SUCCESS) {
        char text[96];
        canFormatError(result, QELVA_TEXT_NAME, text, sizeof text);
        reply(Command::Error, "could not open bus: " + std::string(text));
        end();
        return;
    }
    // Every identifier; events stay on this side.
    uint32_t count = STANDARD_ID_MASK + 1;
    canIdRegionAdd(handle, 0, &count);
    count = EXTENDED_ID_MASK + 1;
    canIdRegionAdd(handle, EXTENDED_ID_FLAG, &count);
    handle_ = handle;
    net_ = net;
    clock_.start(handle);
    mode_ = Mode::Bcm;
    reply(Command::Ok);
    startForwarding(); // the broadcast manager's worker
}

} // namespace qelva::gateway
