/*
 * Translates a controller event into a SocketCAN error frame. errorFrameOfEvent picks one of two
 * helpers by the event's identifier; the helper writes the detail bytes straight into the result
 * and returns the error classes, which then join the error flag in the identifier word. An event
 * with another identifier gives false and leaves a blank frame behind.
 */
#include "event_error_frame.h"

#include "socketcan_frame.h"

namespace {

// Error classes (identifier word) and the data bytes they fill.
constexpr uint32_t CLASS_CONTROLLER = 0x004; // byte 1
constexpr uint32_t CLASS_PROTOCOL = 0x008;   // bytes 2 (type) and 3 (location)
constexpr uint32_t CLASS_NO_ACK = 0x020;
constexpr uint32_t CLASS_BUS_OFF = 0x040;
constexpr uint32_t CLASS_BUS_ERROR = 0x080;
constexpr uint32_t CLASS_COUNTERS = 0x200; // bytes 6 (transmit) and 7 (receive)

constexpr size_t CONTROLLER_BYTE = 1;
constexpr size_t TYPE_BYTE = 2;
constexpr size_t LOCATION_BYTE = 3;
constexpr size_t TX_COUNTER_BYTE = 6;
constexpr size_t RX_COUNTER_BYTE = 7;

constexpr uint8_t CONTROLLER_RX_OVERFLOW = 0x01;
constexpr uint8_t CONTROLLER_WARNING = 0x04 | 0x08; // receive and transmit
constexpr uint8_t CONTROLLER_PASSIVE = 0x10 | 0x20;
constexpr uint8_t CONTROLLER_ACTIVE = 0x40;
constexpr uint8_t TYPE_ON_TRANSMIT = 0x80;

// Protocol error type by the capture byte's error type (bit, form, stuff,
// other: unspecified).
constexpr uint8_t PROTOCOL_TYPES[4] = {0x01, 0x02, 0x04, 0x00};

// Payload bytes of the events.
constexpr size_t STATE_BYTE = 1;
constexpr size_t CONTROLLER_OVERRUNS_BYTE = 3;
constexpr size_t FIFO_OVERRUNS_BYTE = 5;
constexpr size_t CAPTURE_BYTE = 1;
constexpr size_t EVENT_RX_COUNTER_BYTE = 2;
constexpr size_t EVENT_TX_COUNTER_BYTE = 3;

uint32_t controllerState(const CanFrame &event, CanFrame &out) {
    uint8_t state = event.data[STATE_BYTE];
    uint32_t classes = 0;
    switch (state) {
    case CONTROLLER_STATE_OK:
        classes = CLASS_CONTROLLER;
        out.data[CONTROLLER_BYTE] = CONTROLLER_ACTIVE;
        break;
    case CONTROLLER_STATE_WARN:
        classes = CLASS_CONTROLLER;
        out.data[CONTROLLER_BYTE] = CONTROLLER_WARNING;
        break;
    case CONTROLLER_STATE_ERROR_PASSIVE:
        classes = CLASS_CONTROLLER;
        out.data[CONTROLLER_BYTE] = CONTROLLER_PASSIVE;
        break;
    case CONTROLLER_STATE_BUS_OFF:
        classes = CLASS_BUS_OFF;
        break;
    default: // unknown state: a controller problem, unspecified
        classes = CLASS_CONTROLLER;
    }
    // Overruns are reported on top of whatever the state gave. In the warning state byte 1 becomes
    // 0x0C | 0x01 = 0x0D; with bus-off the classes become 0x040 | 0x004 = 0x044.
    if (event.data[CONTROLLER_OVERRUNS_BYTE] != 0 || event.data[FIFO_OVERRUNS_BYTE] != 0) {
        classes |= CLASS_CONTROLLER;
        out.data[CONTROLLER_BYTE] |= CONTROLLER_RX_OVERFLOW;
    }
    return classes;
}

uint32_t canError(const CanFrame &event, CanFrame &out) {
    uint8_t capture = event.data[CAPTURE_BYTE];
    bool transmitting = (capture & ERROR_DIRECTION_RX) == 0;
    uint8_t segment = capture & ERROR_SEGMENT_MASK;
    // A stuff error gives 0x04 | 0x80 = 0x84 while transmitting and plain 0x04 while receiving.
    out.data[TYPE_BYTE] = uint8_t(PROTOCOL_TYPES[capture >> ERROR_TYPE_SHIFT] |
                                  (transmitting ? TYPE_ON_TRANSMIT : 0));
    // The segment codes are the protocol error locations.
    out.data[LOCATION_BYTE] = segment;
    // The order differs: the event holds the receive counter first, the error frame the transmit
    // counter.
    out.data[TX_COUNTER_BYTE] = event.data[EVENT_TX_COUNTER_BYTE];
    out.data[RX_COUNTER_BYTE] = event.data[EVENT_RX_COUNTER_BYTE];
    uint32_t classes = CLASS_PROTOCOL | CLASS_BUS_ERROR | CLASS_COUNTERS;
    // A missing acknowledge concerns the sender alone, so the same segment seen while receiving
    // keeps 0x288, and while transmitting gives 0x2A8.
    if (transmitting && segment == SEGMENT_ACK_SLOT)
        classes |= CLASS_NO_ACK; // nobody acknowledged our frame
    return classes;
}

} // namespace

bool errorFrameOfEvent(const CanFrame &event, CanFrame &errorFrame) {
    // The helpers fill only the bytes they know and controllerState ORs into byte 1, so the frame
    // has to start blank. The two arguments must be different objects, or this would wipe the
    // event before it is read.
    errorFrame = CanFrame{};
    uint32_t classes = 0;
    if (event.id == EVENT_CONTROLLER_STATE)
        classes = controllerState(event, errorFrame);
    else if (event.id == EVENT_CAN_ERROR)
        classes = canError(event, errorFrame);
    else
        return false;
    errorFrame.id = SOCKETCAN_ERROR_FLAG | classes;
    errorFrame.errorFrame = true;
    errorFrame.length = errorFrame.code = 8;
    return true;
}
