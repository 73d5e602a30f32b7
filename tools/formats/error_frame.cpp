/*
 * Translates a controller-state or CAN-error event record into a SocketCAN error frame, turns such
 * frames back into events, and renders them as candump's text. Outwards, errorFrameOfEvent picks
 * stateFrame or canErrorFrame by the event's id; inwards, eventsOfErrorFrame picks canErrorEvent,
 * stateEvent or both by the class bits. Each pair agrees on which data byte carries what, so a
 * change to one side needs the same change on the other. describeErrorFrame needs no event: it
 * walks the class bits and writes through TextOut, which cuts the text to the buffer. The
 * functions keep no state between calls.
 */
#include "error_frame.h"

#include <cstdio>
#include <cstring>

namespace qelva::tool {

namespace {

// Payload bytes of the two events (offset 8 + n of the record).
constexpr size_t STATE_BYTE = 1;
// Bytes 0, 4, 6 and 7 of a state event are not carried by the error frame, so they come back as
// zero.
constexpr size_t DMA_STALLS_BYTE = 2;
constexpr size_t CONTROLLER_OVERRUNS_BYTE = 3;
constexpr size_t FIFO_OVERRUNS_BYTE = 5;
// The same index as STATE_BYTE: the record's id decides which of the two meanings holds.
constexpr size_t CAPTURE_BYTE = 1;
constexpr size_t RX_COUNTER_BYTE = 2;
constexpr size_t TX_COUNTER_BYTE = 3;
// A known state sits in the top two bits alone, so 0x00, 0x40, 0x80 and 0xC0 pass isValidState and
// 0x41 does not.
constexpr uint8_t STATE_CODE_MASK = 0xC0;
constexpr uint8_t EVENT_LENGTH = 8;

// A state does not tell which counter caused it, so writing sets both directions; reading with '&'
// accepts either one.
constexpr uint8_t CONTROLLER_WARNING = CONTROLLER_RX_WARNING | CONTROLLER_TX_WARNING;
constexpr uint8_t CONTROLLER_PASSIVE = CONTROLLER_RX_PASSIVE | CONTROLLER_TX_PASSIVE;
constexpr uint8_t CONTROLLER_OVERFLOW = CONTROLLER_RX_OVERFLOW | CONTROLLER_TX_OVERFLOW;

// The error type of the capture byte and its protocol-violation bit.
constexpr uint8_t PROTOCOL_OF_TYPE[4] = {PROTOCOL_BIT, PROTOCOL_FORM, PROTOCOL_STUFF, 0};

bool isValidState(uint8_t code) {
    return (code & ~STATE_CODE_MASK) == 0;
}

// Gives the data[1] bits for a state. stateOf is the inverse and must recognise each value
// returned here.
uint8_t controllerBitsOfState(uint8_t code) {
    switch (code) {
    case CONTROLLER_STATE_OK:
        return CONTROLLER_ACTIVE;
    case CONTROLLER_STATE_WARN:
        return CONTROLLER_WARNING;
    case CONTROLLER_STATE_ERROR_PASSIVE:
        return CONTROLLER_PASSIVE;
    default: // bus-off has its own class; an unknown state no bit
        return 0;
    }
}

// Fills a frame that errorFrameOfEvent has already cleared; bytes not set here stay zero.
void stateFrame(const FrameRecord &event, ErrorFrame &frame) {
    uint8_t state = event.data[STATE_BYTE];
    bool overrun = event.data[CONTROLLER_OVERRUNS_BYTE] != 0 || event.data[FIFO_OVERRUNS_BYTE] != 0;
    // The bus-error class on every frame: readers such as python-can's log
    // reader take only frames with it for error frames.
    frame.canId = CAN_ERROR_FLAG | CAN_ERROR_BUS_ERROR;
    if (state == CONTROLLER_STATE_BUS_OFF)
        frame.canId |= CAN_ERROR_BUS_OFF;
    uint8_t controller =
        uint8_t(controllerBitsOfState(state) | (overrun ? CONTROLLER_RX_OVERFLOW : 0));
    // Bus-off alone does without the controller class. An unknown state gets the class even with
    // no bit in data[1], because stateOf looks for the carried code only under that class.
    if (state != CONTROLLER_STATE_BUS_OFF || controller != 0)
        frame.canId |= CAN_ERROR_CONTROLLER;
    frame.data[ERROR_BYTE_CONTROLLER] = controller;
    // An unknown code has a bit set below the top two, so it is never 0 and stateOf can tell it
    // from an unused byte.
    if (!isValidState(state))
        frame.data[ERROR_BYTE_ARBITRATION] = state;
    // The three counts take bytes that the protocol class would otherwise define. This frame
    // leaves that class out, which is how stateEvent knows to read them as counts.
    frame.data[ERROR_BYTE_PROTOCOL_TYPE] = event.data[DMA_STALLS_BYTE];
    frame.data[ERROR_BYTE_LOCATION] = event.data[CONTROLLER_OVERRUNS_BYTE];
    frame.data[ERROR_BYTE_SPECIFIC] = event.data[FIFO_OVERRUNS_BYTE];
}

// Unpacks the capture byte (error type on top, a direction bit, the segment below) into the
// kernel's violation bits and location; canErrorEvent packs it again.
void canErrorFrame(const FrameRecord &event, ErrorFrame &frame) {
    uint8_t capture = event.data[CAPTURE_BYTE];
    frame.canId = CAN_ERROR_FLAG | CAN_ERROR_PROTOCOL | CAN_ERROR_BUS_ERROR;
    // The shift must leave no more than two bits, as the table has four entries. The last type has
    // no violation bit of its own and adds 0.
    uint8_t protocol = PROTOCOL_OF_TYPE[capture >> ERROR_TYPE_SHIFT];
    // The capture byte flags reception while the kernel's bit flags transmission, so the sense is
    // inverted here and again in canErrorEvent.
    if ((capture & ERROR_DIRECTION_RX) == 0)
        protocol |= PROTOCOL_TX;
    frame.data[ERROR_BYTE_PROTOCOL_TYPE] = protocol;
    frame.data[ERROR_BYTE_LOCATION] = capture & ERROR_SEGMENT_MASK;
    frame.data[ERROR_BYTE_TX_COUNTER] = event.data[TX_COUNTER_BYTE];
    frame.data[ERROR_BYTE_RX_COUNTER] = event.data[RX_COUNTER_BYTE];
}

// The record starts zeroed, so payload bytes the callers do not fill read as 0.
FrameRecord eventRecord(uint32_t id) {
    FrameRecord event{};
    event.id = id;
    event.len = EVENT_LENGTH;
    return event;
}

// Several violation bits may be set but an event holds one type, so the first match wins: 0x06
// (form and stuff) gives the form type. The separate bit-0 and bit-1 errors fold into the bit
// type.
uint8_t errorTypeOf(uint8_t protocol) {
    if (protocol & (PROTOCOL_BIT | PROTOCOL_BIT0 | PROTOCOL_BIT1))
        return ERROR_TYPE_BIT;
    if (protocol & PROTOCOL_FORM)
        return ERROR_TYPE_FORM;
    if (protocol & PROTOCOL_STUFF)
        return ERROR_TYPE_STUFF;
    return ERROR_TYPE_OTHER;
}

FrameRecord canErrorEvent(const ErrorFrame &frame) {
    FrameRecord event = eventRecord(EVENT_CAN_ERROR);
    uint8_t protocol = frame.data[ERROR_BYTE_PROTOCOL_TYPE];
    uint8_t segment = frame.data[ERROR_BYTE_LOCATION] & ERROR_SEGMENT_MASK;
    // Without the protocol class bytes 2 and 3 describe no violation, so both values are replaced.
    // PROTOCOL_TX alone makes errorTypeOf return ERROR_TYPE_OTHER and keeps the receive bit clear
    // below.
    if ((frame.canId & CAN_ERROR_PROTOCOL) == 0) { // a missing acknowledge alone
        protocol = PROTOCOL_TX;
        segment = SEGMENT_ACK_SLOT;
    }
    uint8_t capture = uint8_t(errorTypeOf(protocol) << ERROR_TYPE_SHIFT | segment);
    if ((protocol & PROTOCOL_TX) == 0)
        capture |= ERROR_DIRECTION_RX;
    event.data[CAPTURE_BYTE] = capture;
    // The counters are copied without asking for CAN_ERROR_COUNTERS, since canErrorFrame fills
    // them without setting that class.
    event.data[RX_COUNTER_BYTE] = frame.data[ERROR_BYTE_RX_COUNTER];
    event.data[TX_COUNTER_BYTE] = frame.data[ERROR_BYTE_TX_COUNTER];
    return event;
}

// Picks one state from a frame that may show several, the worst first: bus-off, passive, warning,
// active. With data[1] at 0x14 (receive warning and receive passive) the result is error-passive.
uint8_t stateOf(const ErrorFrame &frame) {
    uint8_t controller = frame.data[ERROR_BYTE_CONTROLLER];
    if (frame.canId & CAN_ERROR_BUS_OFF)
        return CONTROLLER_STATE_BUS_OFF;
    if ((frame.canId & CAN_ERROR_CONTROLLER) != 0) {
        if (controller & CONTROLLER_PASSIVE)
            return CONTROLLER_STATE_ERROR_PASSIVE;
        if (controller & CONTROLLER_WARNING)
            return CONTROLLER_STATE_WARN;
        if (controller & CONTROLLER_ACTIVE)
            return CONTROLLER_STATE_OK;
        uint8_t carried = frame.data[ERROR_BYTE_ARBITRATION];
        // No state bit is set, as in a frame reporting only an overflow. Byte 0 then holds either
        // the unknown code stateFrame stored, which is returned, or a valid-looking value such as
        // 0, which gives 0xFF: a code isValidState refuses, so it cannot pass for a real state.
        return isValidState(carried) ? uint8_t(STATE_CODE_MASK | 0x3F) : carried;
    }
    return CONTROLLER_STATE_OK; // restarted after bus-off
}

FrameRecord stateEvent(const ErrorFrame &frame) {
    FrameRecord event = eventRecord(EVENT_CONTROLLER_STATE);
    event.data[STATE_BYTE] = stateOf(frame);
    // The counts ride in bytes the protocol class would use.
    if ((frame.canId & CAN_ERROR_PROTOCOL) == 0) {
        // When the protocol class is present these bytes are the violation and its location, which
        // canErrorEvent reads, and the counts stay 0.
        event.data[DMA_STALLS_BYTE] = frame.data[ERROR_BYTE_PROTOCOL_TYPE];
        event.data[CONTROLLER_OVERRUNS_BYTE] = frame.data[ERROR_BYTE_LOCATION];
        event.data[FIFO_OVERRUNS_BYTE] = frame.data[ERROR_BYTE_SPECIFIC];
        // An overflow another writer reported without counts: one.
        bool overflow = (frame.data[ERROR_BYTE_CONTROLLER] & CONTROLLER_OVERFLOW) != 0;
        // Runs after the counts are copied, so counts that stateFrame wrote are kept. A frame with
        // data[1] at 0x01 and both counts 0 becomes one controller overrun.
        if (overflow && event.data[CONTROLLER_OVERRUNS_BYTE] == 0 &&
            event.data[FIFO_OVERRUNS_BYTE] == 0)
            event.data[CONTROLLER_OVERRUNS_BYTE] = 1;
    }
    return event;
}

// candump -e's names of the class bits, controller problems, protocol
// violation types and locations (the texts its users read).
const char *const CLASS_NAMES[] = {"tx-timeout",
                                   "lost-arbitration",
                                   "controller-problem",
                                   "protocol-violation",
                                   "transceiver-status",
                                   "no-acknowledgement-on-tx",
                                   "bus-off",
                                   "bus-error",
                                   "restarted-after-bus-off"};
// The index is the bit number in data[1]; bit 7 has no name and is not printed.
const char *const CONTROLLER_NAMES[] = {
    "rx-overflow",      "tx-overflow",      "rx-error-warning",    "tx-error-warning",
    "rx-error-passive", "tx-error-passive", "back-to-error-active"};
const char *const PROTOCOL_NAMES[] = {
    "single-bit-error",       "frame-format-error", "bit-stuffing-error", "tx-dominant-bit-error",
    "tx-recessive-bit-error", "bus-overload",       "active-error",       "error-on-tx"};
// Indexed by the whole location byte, not by bit; describeClass checks the range before the
// lookup.
const char *const LOCATION_NAMES[32] = {
    "unspecified",   "unspecified",       "id.28-to-id.21",     "start-of-frame",
    "bit-srtr",      "bit-ide",           "id.20-to-id.18",     "id.17-to-id.13",
    "crc-sequence",  "reserved-bit-0",    "data-field",         "data-length-code",
    "bit-rtr",       "reserved-bit-1",    "id.4-to-id.0",       "id.12-to-id.5",
    "unspecified",   "active-error-flag", "intermission",       "tolerate-dominant-bits",
    "unspecified",   "unspecified",       "passive-error-flag", "error-delimiter",
    "crc-delimiter", "acknowledge-slot",  "end-of-frame",       "acknowledge-delimiter",
    "overload-flag", "unspecified",       "unspecified",        "unspecified"};
constexpr size_t CLASS_COUNT = sizeof CLASS_NAMES / sizeof *CLASS_NAMES;
// Entry n names class bit 1 << n, from CAN_ERROR_TX_TIMEOUT to CAN_ERROR_RESTARTED. The count also
// sets the limit above which describeErrorFrame gives up.
static_assert(CLASS_COUNT == 9, "the classes candump names");
// describeClass passes 7 and 8 as literal counts, so these two checks keep it inside the arrays.
static_assert(sizeof CONTROLLER_NAMES / sizeof *CONTROLLER_NAMES == 7, "data[1] bits");
static_assert(sizeof PROTOCOL_NAMES / sizeof *PROTOCOL_NAMES == 8, "data[2] bits");

// Appends text to a caller's buffer and silently drops what does not fit. The text stays
// NUL-terminated after every put, and a size of 0 writes nothing at all.
class TextOut {
  public:
    TextOut(char *text, size_t size) : text_(text), size_(size) {
        if (size_ != 0)
            text_[0] = '\0';
    }
    void put(const char *part) {
        while (*part != '\0') {
            // Keeps one place for the terminator: with a size of 4, "abcdef" stores "abc" and
            // used_ stops at 3.
            if (used_ + 1 < size_)
                text_[used_++] = *part;
            ++part;
        }
        if (size_ != 0)
            text_[used_ < size_ ? used_ : size_ - 1] = '\0';
    }
    // Names the set bits from the lowest up, separated by commas; a value of 0 adds nothing.
    void bits(uint8_t value, const char *const *names, size_t count) {
        bool first = true;
        for (size_t bit = 0; bit < count; ++bit)
            if (value & (1u << bit)) {
                if (!first)
                    put(",");
                put(names[bit]);
                first = false;
            }
    }
    size_t used() const { return used_; }

  private:
    char *text_;
    size_t size_;
    size_t used_ = 0;
};

// Adds the detail of one class after its name; classes without a branch here get the name alone.
// For the protocol class, data[2] = 0x84 and data[3] = 3 give
// "{{bit-stuffing-error,error-on-tx}{start-of-frame}}".
void describeClass(uint32_t mask, const ErrorFrame &frame, TextOut &out) {
    char number[24];
    if (mask == CAN_ERROR_LOST_ARB) {
        std::snprintf(number, sizeof number, "{at bit %d}", frame.data[ERROR_BYTE_ARBITRATION]);
        out.put(number);
    } else if (mask == CAN_ERROR_CONTROLLER) {
        out.put("{");
        out.bits(frame.data[ERROR_BYTE_CONTROLLER], CONTROLLER_NAMES, 7);
        out.put("}");
    } else if (mask == CAN_ERROR_PROTOCOL) {
        out.put("{{");
        out.bits(frame.data[ERROR_BYTE_PROTOCOL_TYPE], PROTOCOL_NAMES, 8);
        out.put("}{");
        uint8_t location = frame.data[ERROR_BYTE_LOCATION];
        // Location 0 or one beyond the table leaves its braces empty.
        if (location > 0 && location < 32)
            out.put(LOCATION_NAMES[location]);
        out.put("}}");
    }
}

} // namespace

bool errorFrameOfEvent(const FrameRecord &event, ErrorFrame &frame) {
    if (event.id != EVENT_CONTROLLER_STATE && event.id != EVENT_CAN_ERROR)
        return false;
    // The two helpers set only the bytes they use, so old contents must go first. Clearing after
    // the id check keeps the frame untouched when the result is false.
    frame = ErrorFrame{};
    if (event.id == EVENT_CONTROLLER_STATE)
        stateFrame(event, frame);
    else
        canErrorFrame(event, frame);
    return true;
}

// Each helper runs at most once, so the array of two cannot overflow. Classes 0x088 give a CAN
// error, 0x084 a state change only, and 0x00C both, the CAN error first.
size_t eventsOfErrorFrame(const ErrorFrame &frame, FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME]) {
    size_t count = 0;
    uint32_t classes = frame.canId & CAN_ERROR_MASK;
    constexpr uint32_t STATE_CLASSES =
        CAN_ERROR_CONTROLLER | CAN_ERROR_BUS_OFF | CAN_ERROR_RESTARTED;
    // A bus error beside a state change is that change's; alone, an error.
    bool busErrorAlone = (classes & CAN_ERROR_BUS_ERROR) != 0 && (classes & STATE_CLASSES) == 0;
    if ((classes & (CAN_ERROR_PROTOCOL | CAN_ERROR_NO_ACK)) != 0 || busErrorAlone)
        events[count++] = canErrorEvent(frame);
    if (classes & STATE_CLASSES)
        events[count++] = stateEvent(frame);
    return count;
}

size_t describeErrorFrame(const ErrorFrame &frame, const char *separator, char *text, size_t size) {
    // Built before the class check, so an early return leaves an empty string behind.
    TextOut out(text, size);
    uint32_t classes = frame.canId & CAN_ERROR_MASK;
    // Beyond the classes it knows candump describes nothing (and says so on
    // its error output).
    if (classes > (1u << CLASS_COUNT))
        return 0;
    bool first = true;
    for (size_t bit = 0; bit < CLASS_COUNT; ++bit) {
        uint32_t mask = 1u << bit;
        if ((classes & mask) == 0)
            continue;
        if (!first)
            out.put(separator);
        out.put(CLASS_NAMES[bit]);
        describeClass(mask, frame, out);
        first = false;
    }
    uint8_t tx = frame.data[ERROR_BYTE_TX_COUNTER];
    uint8_t rx = frame.data[ERROR_BYTE_RX_COUNTER];
    // Nonzero counters are printed whether or not a class announces them. The longest text, with
    // two values of 255, is 31 characters and fits the buffer.
    if (tx != 0 || rx != 0) {
        char counters[48];
        std::snprintf(counters, sizeof counters, "error-counter-tx-rx{{%d}{%d}}", tx, rx);
        out.put(separator);
        out.put(counters);
    }
    // The length after any cut, not the length the full text would have had.
    return out.used();
}

} // namespace qelva::tool
