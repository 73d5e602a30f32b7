/*
 * Sets and reports the bit rate and state of a handle's CAN interface, turning errno values into
 * QelvaResult codes. Every call that gets as far as the link first takes a fresh LinkInfo by
 * interface name, and later steps use the index and modes found there. Both setters hand a
 * numerical rate to the same down, set, up sequence; both getters fold listen-only into the rate
 * as LOM_FLAG. The status also reads the receive ring.
 */
#include "link_commands.h"

#include "link_control.h"
#include "platform.h"
#include "qelva_socketcan.h"

#include <cerrno>
#include <cstring>
#include <linux/can/netlink.h>

namespace qelva::socketcan {

namespace {

constexpr uint32_t MIN_BITRATE = 1000;
constexpr uint32_t MAX_BITRATE = 10000000;

// The kernel's CAN_STATE_ numbers as controller state codes.
constexpr uint8_t STATE_CODES[] = {
    CONTROLLER_STATE_OK,            // CAN_STATE_ERROR_ACTIVE
    CONTROLLER_STATE_WARN,          // CAN_STATE_ERROR_WARNING
    CONTROLLER_STATE_ERROR_PASSIVE, // CAN_STATE_ERROR_PASSIVE
    CONTROLLER_STATE_BUS_OFF,       // CAN_STATE_BUS_OFF
};

// Takes positive errno values, with 0 for success; a value without a case of its own becomes
// QELVA_INVALID_HARDWARE.
QelvaResult resultOfErrno(int error) {
    switch (error) {
    case 0:
        return QELVA_SUCCESS;
    case EPERM:
    case EACCES:
        return 5; // ERROR_ACCESS_DENIED: changing an interface needs CAP_NET_ADMIN
    case EOPNOTSUPP:
        return QELVA_NOT_SUPPORTED;
    case EINVAL:
    case ERANGE:
        return QELVA_INVALID_PARAMETER;
    case ENODEV:
        return QELVA_NET_NOT_FOUND;
    case EBUSY:
        return QELVA_CONTR_BUSY;
    default:
        return QELVA_INVALID_HARDWARE;
    }
}

QelvaResult query(Handle &handle, LinkInfo &info) {
    int error = queryLink(handle.config.interface, info);
    if (error != 0)
        traceLine("net %u: interface %s: %s", handle.net, handle.config.interface.c_str(),
                  std::strerror(error));
    return resultOfErrno(error);
}

// Down, new timing and modes, up again as it was, as `ip link` does; on a
// refusal the interface is brought back to the state it had.
QelvaResult changeTiming(Handle &handle, uint32_t bitrate, uint32_t dataBitrate, bool listenOnly) {
    LinkInfo info;
    if (QelvaResult queried = query(handle, info))
        return queried;
    if (!info.hasBittiming()) {
        traceLine("net %u: %s (%s) has no bit rate to set", handle.net,
                  handle.config.interface.c_str(), info.kind.c_str());
        return QELVA_NOT_SUPPORTED;
    }
    bool wasUp = info.up;
    // The kernel refuses new bit timing with EBUSY while the interface is up. One that was already
    // down skips both link changes and stays down.
    int error = wasUp ? setLinkUp(info.index, false) : 0;
    if (error == 0) {
        error = setBitTiming(info.index, bitrate, dataBitrate, listenOnly, info.controlModes);
        // Runs even after a refused timing, so a running interface is not left down. The first
        // error wins: EINVAL from the timing followed by a good restart still gives
        // QELVA_INVALID_PARAMETER.
        int upError = wasUp ? setLinkUp(info.index, true) : 0;
        if (error == 0)
            error = upError;
    }
    if (error != 0)
        traceLine("net %u: bit rate %u on %s refused: %s", handle.net, bitrate,
                  handle.config.interface.c_str(), std::strerror(error));
    return resultOfErrno(error);
}

bool numericalRate(uint32_t rate) {
    return rate >= MIN_BITRATE && rate <= MAX_BITRATE;
}

} // namespace

QelvaResult setBaudrate(Handle &handle, uint32_t value) {
    bool listenOnly = (value & LOM_FLAG) != 0;
    uint32_t rate = value & ~LOM_FLAG;
    if (rate == NO_BAUDRATE) {
        LinkInfo info;
        if (QelvaResult queried = query(handle, info))
            return queried;
        if (!info.hasBittiming())
            return QELVA_NOT_SUPPORTED;
        return resultOfErrno(setLinkUp(info.index, false)); // no bit rate: the controller off
    }
    // Checked before the link is touched, so a bad rate does not interrupt a running interface.
    if (!numericalRate(rate))
        return rate == AUTOBAUD ? QELVA_NOT_SUPPORTED : QELVA_INVALID_PARAMETER;
    return changeTiming(handle, rate, 0, listenOnly);
}

QelvaResult getBaudrate(Handle &handle, uint32_t &value) {
    LinkInfo info;
    if (QelvaResult queried = query(handle, info))
        return queried;
    // Having no rate is an answer here, not a failure: an interface without bit timing, which
    // setBaudrate turns down with QELVA_NOT_SUPPORTED, reads as NO_BAUDRATE with success.
    if (!info.hasBittiming() || info.bitrate == 0) {
        value = NO_BAUDRATE;
        return QELVA_SUCCESS;
    }
    value = info.bitrate | ((info.controlModes & CAN_CTRLMODE_LISTENONLY) != 0 ? LOM_FLAG : 0);
    return QELVA_SUCCESS;
}

QelvaResult setBaudrateX(Handle &handle, const QelvaBaudrateX &rates) {
    bool listenOnly = (rates.arbitrationRate & LOM_FLAG) != 0;
    uint32_t rate = rates.arbitrationRate & ~LOM_FLAG;
    // The data rate counts only in mode 1; in mode 0 its value is ignored and 0 is passed on.
    if (rates.mode > 1 || !numericalRate(rate) ||
        (rates.mode == 1 && !numericalRate(rates.dataRate)))
        return QELVA_INVALID_PARAMETER;
    return changeTiming(handle, rate, rates.mode == 1 ? rates.dataRate : 0, listenOnly);
}

QelvaResult getBaudrateX(Handle &handle, QelvaBaudrateX &rates) {
    LinkInfo info;
    if (QelvaResult queried = query(handle, info))
        return queried;
    rates = QelvaBaudrateX{};
    if (!info.hasBittiming() || info.bitrate == 0) {
        rates.arbitrationRate = NO_BAUDRATE;
        return QELVA_SUCCESS;
    }
    // Mode 1 needs both the FD control mode and a known data rate, so it is not reported with a
    // data rate of 0.
    bool fd = (info.controlModes & CAN_CTRLMODE_FD) != 0 && info.dataBitrate != 0;
    rates.mode = fd ? 1 : 0;
    rates.arbitrationRate =
        info.bitrate | ((info.controlModes & CAN_CTRLMODE_LISTENONLY) != 0 ? LOM_FLAG : 0);
    rates.dataRate = fd ? info.dataBitrate : 0;
    return QELVA_SUCCESS;
}

QelvaResult fillStatus(Handle &handle, StatusRecord &status) {
    LinkInfo info;
    if (QelvaResult queried = query(handle, info))
        return queried;
    status.replyWordB = static_cast<uint16_t>(
        (info.up ? QELVA_SOCKETCAN_STATUS_UP : 0) |
        ((info.controlModes & CAN_CTRLMODE_LISTENONLY) != 0 ? QELVA_SOCKETCAN_STATUS_LISTEN_ONLY
                                                            : 0) |
        (handle.fd ? QELVA_SOCKETCAN_STATUS_FD : 0) |
        (info.hasBittiming() ? QELVA_SOCKETCAN_STATUS_BITTIMING : 0));
    uint8_t state = CONTROLLER_STATE_OK;
    // sizeof counts entries because the codes are single bytes. State 1 gives
    // CONTROLLER_STATE_WARN; 4 and 5 lie past the table and take the next branch; without a state
    // the code stays OK.
    if (info.hasState && info.state < sizeof STATE_CODES)
        state = STATE_CODES[info.state];
    else if (info.hasState)
        state = CONTROLLER_STATE_BUS_OFF; // stopped or sleeping: sends nothing
    status.replyBytes[0] = state;
    status.replyBytes[3] = info.hasState ? static_cast<uint8_t>(info.state) : 0xFF;
    {
        // fillRing needs this lock, and the ring count and drop count are read under it too.
        // Filling first lets the waiting count include frames still in the socket, as far as the
        // ring has room.
        std::lock_guard<std::mutex> taking(handle.reading);
        if (handle.socket.isOpen())
            fillRing(handle);
        // Interfaces that do not tell their counters still send them in
        // error frames: the last ones seen then.
        uint16_t rx = info.hasCounters ? info.rxErrors : handle.view.rxErrors;
        uint16_t tx = info.hasCounters ? info.txErrors : handle.view.txErrors;
        // Each counter has one byte in the reply: 300 is stored as 255 instead of wrapping to 44.
        status.replyBytes[1] = static_cast<uint8_t>(rx > 255 ? 255 : rx);
        status.replyBytes[2] = static_cast<uint8_t>(tx > 255 ? 255 : tx);
        size_t waiting = handle.ringCount;
        status.replyWordA = static_cast<uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting);
        status.replyComposite = handle.kernelDrops;
    }
    // Tested last, so the record is complete even when this result is returned; a failed query
    // leaves it unwritten.
    if (!info.up)
        return QELVA_WRONG_DEVICE_STATE; // as a device whose controller is off
    return QELVA_SUCCESS;
}

} // namespace qelva::socketcan
