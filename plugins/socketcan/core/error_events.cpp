#include "error_events.h"

#include <cstring>

namespace qsocketcan {

namespace {

constexpr uint8_t TYPE_BIT = ERROR_TYPE_BIT << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_FORM = ERROR_TYPE_FORM << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_STUFF = ERROR_TYPE_STUFF << ERROR_TYPE_SHIFT;
constexpr uint8_t TYPE_OTHER = ERROR_TYPE_OTHER << ERROR_TYPE_SHIFT;

// The kernel's protocol type bits, in the order they are looked at, and
// the error type each stands for.
constexpr struct {
    uint8_t kernelBits;
    uint8_t type;
} PROTOCOL_TYPES[] = {
    {CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1, TYPE_BIT},
    {CAN_ERR_PROT_FORM, TYPE_FORM},
    {CAN_ERR_PROT_STUFF, TYPE_STUFF},
};

// The field in which arbitration was lost, by the bit position of the
// identifier the kernel reports (0: unspecified, taken as the first field).
constexpr struct {
    uint8_t lastBit;
    uint8_t segment;
} ARBITRATION_FIELDS[] = {
    {7, SEGMENT_ID28_ID21},  {10, SEGMENT_ID20_ID18}, {11, SEGMENT_SRTR},    {12, SEGMENT_IDE},
    {17, SEGMENT_ID17_ID13}, {25, SEGMENT_ID12_ID5},  {30, SEGMENT_ID4_ID0}, {255, SEGMENT_RTR},
};

// The controller state each of the kernel's controller bits reports, the
// most severe first.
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
    event.size = 8;
    event.timeUs = timeUs;
    return event;
}

BusFrame errorEvent(const ControllerView &view, uint64_t timeUs, ErrorSource source,
                    uint8_t capture, uint8_t detail) {
    BusFrame event = eventFrame(EVENT_CAN_ERROR, timeUs);
    event.data[0] = source;
    event.data[1] = capture;
    event.data[2] = view.rxErrors;
    event.data[3] = view.txErrors;
    event.data[4] = detail;
    return event;
}

uint8_t protocolType(uint8_t kernelType) {
    for (const auto &row : PROTOCOL_TYPES)
        if ((kernelType & row.kernelBits) != 0)
            return row.type;
    return TYPE_OTHER;
}

uint8_t arbitrationSegment(uint8_t bit) {
    for (const auto &row : ARBITRATION_FIELDS)
        if (bit <= row.lastBit)
            return row.segment;
    return SEGMENT_RTR;
}

uint8_t controllerState(uint8_t kernelBits, uint8_t current) {
    for (const auto &row : CONTROLLER_STATES)
        if ((kernelBits & row.kernelBits) != 0)
            return row.state;
    return current;
}

} // namespace

size_t eventsOfErrorFrame(const can_frame &frame, uint64_t timeUs, ControllerView &view,
                          BusFrame (&out)[MAX_EVENTS_PER_ERROR_FRAME]) {
    canid_t classes = frame.can_id & CAN_ERR_MASK;
    const uint8_t *d = frame.data;
    size_t n = 0;
    if ((classes & CAN_ERR_CNT) != 0) {
        view.txErrors = d[6];
        view.rxErrors = d[7];
    }
    bool protocol = (classes & (CAN_ERR_PROT | CAN_ERR_BUSERROR)) != 0;
    if (protocol) {
        uint8_t capture = protocolType(d[2]) | (d[3] & ERROR_SEGMENT_MASK);
        if ((d[2] & CAN_ERR_PROT_TX) == 0)
            capture |= ERROR_DIRECTION_RX;
        out[n++] = errorEvent(view, timeUs, SOURCE_PROTOCOL, capture, d[2]);
    }
    if ((classes & CAN_ERR_LOSTARB) != 0)
        out[n++] = errorEvent(view, timeUs, SOURCE_ARBITRATION_LOST,
                              TYPE_BIT | arbitrationSegment(d[0]), d[0]);
    if ((classes & CAN_ERR_ACK) != 0 && !(protocol && d[3] == CAN_ERR_PROT_LOC_ACK))
        out[n++] = errorEvent(view, timeUs, SOURCE_NO_ACK, TYPE_OTHER | SEGMENT_ACK_SLOT, 0);
    if ((classes & CAN_ERR_TRX) != 0)
        out[n++] =
            errorEvent(view, timeUs, SOURCE_TRANSCEIVER, TYPE_OTHER | ERROR_DIRECTION_RX, d[4]);
    if ((classes & CAN_ERR_TX_TIMEOUT) != 0)
        out[n++] = errorEvent(view, timeUs, SOURCE_TX_TIMEOUT, TYPE_OTHER, 0);

    bool stateNews = (classes & (CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED)) != 0;
    if (stateNews) {
        uint8_t state = view.state;
        if ((classes & CAN_ERR_CRTL) != 0)
            state = controllerState(d[1], state);
        if ((classes & CAN_ERR_RESTARTED) != 0)
            state = CONTROLLER_STATE_OK;
        if ((classes & CAN_ERR_BUSOFF) != 0)
            state = CONTROLLER_STATE_BUS_OFF;
        view.state = state;
        BusFrame event = eventFrame(EVENT_CONTROLLER_STATE, timeUs);
        event.data[1] = state;
        if ((classes & CAN_ERR_CRTL) != 0) {
            event.data[3] = (d[1] & CAN_ERR_CRTL_RX_OVERFLOW) != 0 ? 1 : 0;
            event.data[5] = (d[1] & CAN_ERR_CRTL_TX_OVERFLOW) != 0 ? 1 : 0;
            event.data[4] = d[1];
        }
        event.data[6] = (classes & CAN_ERR_RESTARTED) != 0 ? 1 : 0;
        out[n++] = event;
    }
    return n;
}

namespace {

// The kernel's protocol type bits for an error type without a detail byte.
uint8_t kernelProtocolType(uint8_t capture) {
    switch (capture >> ERROR_TYPE_SHIFT) {
    case ERROR_TYPE_BIT:
        return CAN_ERR_PROT_BIT;
    case ERROR_TYPE_FORM:
        return CAN_ERR_PROT_FORM;
    case ERROR_TYPE_STUFF:
        return CAN_ERR_PROT_STUFF;
    default:
        return CAN_ERR_PROT_UNSPEC;
    }
}

void canErrorFrame(const uint8_t (&p)[8], can_frame &frame) {
    uint8_t capture = p[1];
    switch (p[0]) {
    case SOURCE_ARBITRATION_LOST:
        frame.can_id |= CAN_ERR_LOSTARB;
        frame.data[0] = p[4];
        break;
    case SOURCE_NO_ACK:
        frame.can_id |= CAN_ERR_ACK;
        break;
    case SOURCE_TRANSCEIVER:
        frame.can_id |= CAN_ERR_TRX;
        frame.data[4] = p[4];
        break;
    case SOURCE_TX_TIMEOUT:
        frame.can_id |= CAN_ERR_TX_TIMEOUT;
        break;
    default: {
        frame.can_id |= CAN_ERR_PROT | CAN_ERR_BUSERROR;
        uint8_t type = p[4] != 0 ? p[4] : kernelProtocolType(capture);
        type &= static_cast<uint8_t>(~CAN_ERR_PROT_TX);
        if ((capture & ERROR_DIRECTION_RX) == 0)
            type |= CAN_ERR_PROT_TX;
        frame.data[2] = type;
        frame.data[3] = capture & ERROR_SEGMENT_MASK;
        break;
    }
    }
    frame.can_id |= CAN_ERR_CNT;
    frame.data[7] = p[2];
    frame.data[6] = p[3];
}

void stateErrorFrame(const uint8_t (&p)[8], can_frame &frame) {
    uint8_t state = p[1];
    uint8_t detail =
        p[4] & static_cast<uint8_t>(~(CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW));
    if (p[3] != 0)
        detail |= CAN_ERR_CRTL_RX_OVERFLOW;
    if (p[5] != 0)
        detail |= CAN_ERR_CRTL_TX_OVERFLOW;
    if (state == CONTROLLER_STATE_BUS_OFF) {
        frame.can_id |= CAN_ERR_BUSOFF;
    } else if (detail == 0 || controllerState(detail, 0xFF) == 0xFF) {
        // No state bit of the kernel given: the usual one for the state.
        if (state == CONTROLLER_STATE_ERROR_PASSIVE)
            detail |= CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE;
        else if (state == CONTROLLER_STATE_WARN)
            detail |= CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING;
        else if (p[6] == 0)
            detail |= CAN_ERR_CRTL_ACTIVE;
    }
    if (detail != 0) {
        frame.can_id |= CAN_ERR_CRTL;
        frame.data[1] = detail;
    }
    if (p[6] != 0)
        frame.can_id |= CAN_ERR_RESTARTED;
}

} // namespace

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

} // namespace qsocketcan
