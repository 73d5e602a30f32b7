// Before a bus is open: "< open qelvaN >" gives the client a handle of its
// own on the net, which admits every identifier; the session is then in the
// broadcast manager's mode, as socketcand's is after "open".
#include "client_session.h"

#include <string>

namespace gateway {

namespace {

using socketcand::Command;

constexpr uint32_t RX_QUEUE_SIZES[] = {32768, 4096, 1024, 256};
constexpr uint32_t TX_QUEUE_SIZE = 256;
constexpr uint32_t TX_TIMEOUT_MS = 1000;
constexpr uint32_t FORWARD_READ_TIMEOUT_MS = 100;

} // namespace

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
}

} // namespace gateway
