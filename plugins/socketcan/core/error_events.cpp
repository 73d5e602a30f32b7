/*
 * Translates kernel error frames into controller events and events back into error frames. Reading
 * goes by the class bits in can_id: a protocol or acknowledge error gives a CAN error event, a
 * controller, bus-off or restart class gives a state event, and one frame can give both. Writing
 * picks classes and data bytes so that reading the frame again yields the same kind of event. The
 * two constant tables serve both directions, so a changed row changes reading and writing
 * together.
 */
#include "error_events.h"

#include <cstring>

namespace qelva::socketcan {

namespace {

constexpr uint8_t TYPE_BIT = ERROR_TYPE_BIT << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_FORM = ERROR_TYPE_FORM << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_STUFF = ERROR_TYPE_STUFF << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_OTHER = ERROR_TYPE_OTHER << ERROR_TYPE_SHIFT;
// A bus error without a protocol violation: missing acknowledge on transmit.
constexpr uint8_t NO_ACK_CAPTURE = TYPE_OTHER | SEGMENT_ACK_SLOT;

constexpr canid_t STATE_CLASSES = CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
constexpr uint8_t OVERFLOWS = CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW;
// A state code with any of these six bits set matches no kernel bit and travels whole in data byte
// 0.
constexpr uint8_t STATE_RESERVED_BITS = 0x3F;

// The kernel's protocol type bits, in the order they are looked at, and the
// error type each stands for; both directions use this one table.
constexpr struct {
    uint8_t kernelBits; // read: any of them; written: the first
    uint8_t type;
} PROTOCOL_TYPES[] = {
    {CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1, TYPE_BIT},
    {CAN_ERR_PROT_FORM, TYPE_FORM},
    {CAN_ERR_PROT_STUFF, TYPE_STUFF},
    {CAN_ERR_PROT_UNSPEC, TYPE_OTHER},
};

// The controller state each state of the kernel's controller bits reports,
// the first match deciding, and the bits written for each state.
constexpr struct {
    uint8_t kernelBits;
    uint8_t state;
} CONTROLLER_STATES[] = {
    {CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE, CONTROLLER_STATE_ERROR_PASSIVE},
    {CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING, CONTROLLER_STATE_WARN},
    {CAN_ERR_CRTL_ACTIVE, CONTROLLER_STATE_OK},
};

BusFrame eventFrame(uint32_t id, uint64_t timeUs) {
    BusFrame event{};
    event.id = id;
    event.len = 8;
    event.timestamp = timeUs;
    return event;
}

// The first matching row decides. CAN_ERR_PROT_UNSPEC is 0 and so matches nothing here; its row
// serves writing, while reading reaches TYPE_OTHER through the last line, as an overload bit does.
uint8_t protocolType(uint8_t kernelType) {
    for (const auto &row : PROTOCOL_TYPES)
        if ((kernelType & row.kernelBits) != 0)
            return row.type;
    return TYPE_OTHER;
}

uint8_t kernelProtocolType(uint8_t capture) {
    // For the bit error row the three bits make 0x19, its negative is 0xE7 as a byte, and the two
    // share only 0x01, CAN_ERR_PROT_BIT. A BIT0 or BIT1 error is therefore written back as a plain
    // bit error.
    for (const auto &row : PROTOCOL_TYPES)
        if (row.type == (capture & ~(ERROR_DIRECTION_RX | ERROR_SEGMENT_MASK)))
            return row.kernelBits & static_cast<uint8_t>(-row.kernelBits); // its lowest bit
    return CAN_ERR_PROT_UNSPEC;
}

uint8_t controllerState(const uint8_t *d) {
    // Passive comes before warning in the table, so 0x24 (transmit passive, receive warning)
    // reports error passive. An overflow bit alone matches no row and ends as the code in byte 0
    // or as unknown.
    for (const auto &row : CONTROLLER_STATES)
        if ((d[1] & row.kernelBits) != 0)
            return row.state;
    return (d[0] & STATE_RESERVED_BITS) != 0 ? d[0] : CONTROLLER_STATE_UNKNOWN;
}

BusFrame canErrorEvent(canid_t classes, const uint8_t *d, uint64_t timeUs) {
    BusFrame event = eventFrame(EVENT_CAN_ERROR, timeUs);
    uint8_t capture = NO_ACK_CAPTURE;
    if ((classes & CAN_ERR_PROT) != 0) {
        capture = protocolType(d[2]) | (d[3] & ERROR_SEGMENT_MASK);
        if ((d[2] & CAN_ERR_PROT_TX) == 0)
            capture |= ERROR_DIRECTION_RX;
    }
    event.data[1] = capture;
    // The kernel keeps the transmit counter in byte 6 and the receive counter in byte 7; the event
    // has them the other way round.
    event.data[2] = d[7];
    event.data[3] = d[6];
    return event;
}

BusFrame stateEvent(canid_t classes, const uint8_t *d, uint64_t timeUs) {
    BusFrame event = eventFrame(EVENT_CONTROLLER_STATE, timeUs);
    uint8_t state = CONTROLLER_STATE_OK; // a restart alone
    // Bus off outranks the controller bits, which may be set in the same frame.
    if ((classes & CAN_ERR_BUSOFF) != 0)
        state = CONTROLLER_STATE_BUS_OFF;
    else if ((classes & CAN_ERR_CRTL) != 0)
        state = controllerState(d);
    event.data[1] = state;
    // With CAN_ERR_PROT set, bytes 2 and 3 hold the violation's type and place, so they must not
    // be read as stall and overrun counts.
    if ((classes & CAN_ERR_PROT) == 0) {
        event.data[2] = d[2];
        event.data[3] = d[3];
        event.data[5] = d[5];
        if ((d[1] & OVERFLOWS) != 0 && d[3] == 0 && d[5] == 0)
            event.data[3] = 1; // another writer's overflow, counted once
    }
    return event;
}

} // namespace

size_t eventsOfErrorFrame(const can_frame &frame, uint64_t timeUs, ControllerView &view,
                          BusFrame (&out)[MAX_EVENTS_PER_ERROR_FRAME]) {
    canid_t classes = frame.can_id & CAN_ERR_MASK;
    const uint8_t *d = frame.data;
    // Bytes 6 and 7 are counters for certain only with this class; without it the view keeps its
    // last values.
    if ((classes & CAN_ERR_CNT) != 0) {
        view.txErrors = d[6];
        view.rxErrors = d[7];
    }
    size_t n = 0;
    bool stateNews = (classes & STATE_CLASSES) != 0;
    // CAN_ERR_BUSERROR alone counts as a CAN error, but not beside a state class:
    // stateErrorFrame() sets it too, and its frames must come back as one state event.
    if ((classes & (CAN_ERR_PROT | CAN_ERR_ACK)) != 0 ||
        ((classes & CAN_ERR_BUSERROR) != 0 && !stateNews))
        out[n++] = canErrorEvent(classes, d, timeUs);
    if (stateNews) {
        out[n] = stateEvent(classes, d, timeUs);
        view.state = out[n++].data[1];
    }
    return n;
}

namespace {

void canErrorFrame(const uint8_t (&p)[8], can_frame &frame) {
    uint8_t capture = p[1];
    // CAN_ERR_PROT makes the reader rebuild the capture byte from bytes 2 and 3. A missing
    // acknowledge is written as type 0 with the transmit bit and the segment, and reads back as
    // the same capture.
    frame.can_id |= CAN_ERR_PROT | CAN_ERR_BUSERROR;
    frame.data[2] = kernelProtocolType(capture);
    if ((capture & ERROR_DIRECTION_RX) == 0)
        frame.data[2] |= CAN_ERR_PROT_TX;
    frame.data[3] = capture & ERROR_SEGMENT_MASK;
    frame.data[6] = p[3];
    frame.data[7] = p[2];
}

void stateErrorFrame(const uint8_t (&p)[8], can_frame &frame) {
    uint8_t state = p[1];
    bool overruns = p[3] != 0 || p[5] != 0;
    uint8_t bits = 0;
    if ((state & STATE_RESERVED_BITS) != 0) {
        frame.data[0] = state; // an unknown state code, carried as it is
    } else {
        // Bus off has no row here, so bits stays 0 and the class bit set below carries the state.
        for (const auto &row : CONTROLLER_STATES)
            if (row.state == state)
                bits = row.kernelBits &
                       (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE |
                        CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_ACTIVE);
    }
    if (overruns)
        bits |= CAN_ERR_CRTL_RX_OVERFLOW;
    frame.can_id |= CAN_ERR_BUSERROR;
    if (state == CONTROLLER_STATE_BUS_OFF) {
        frame.can_id |= CAN_ERR_BUSOFF;
        // The overflow bit in byte 1 has meaning only under the controller class, so bus off with
        // overruns needs both classes.
        if (overruns)
            frame.can_id |= CAN_ERR_CRTL;
    } else {
        frame.can_id |= CAN_ERR_CRTL;
    }
    frame.data[1] = bits;
    frame.data[2] = p[2];
    frame.data[3] = p[3];
    frame.data[5] = p[5];
}

} // namespace

// The frame is cleared and flagged before the identifier is looked at, so its content is of no use
// after false.
bool errorFrameOfEvent(uint32_t id, const uint8_t (&payload)[8], can_frame &frame) {
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = CAN_ERR_FLAG;
    frame.len = CAN_ERR_DLC;
    if (id == EVENT_CAN_ERROR)
        canErrorFrame(payload, frame);
    else if (id == EVENT_CONTROLLER_STATE)
        stateErrorFrame(payload, frame);
    else
        return false;
    return true;
}

} // namespace qelva::socketcan
