/*
 * Turns an event record into one line of text. formatEventText checks its arguments, copies the
 * record's payload and picks a formatter by event id; the formatters write through formatBounded,
 * which cuts the text to the buffer. The caller's EventFormatState links one event to the next: a
 * bitrate event can leave its numerical rate there, and a bus-load event needs that rate, a
 * timestamp and its frequency, which are read but not set here, and the sample left by the
 * bus-load event before it. While ts_last is 0 there is no such sample and no percentage is shown.
 */
#include "canerror.h"

namespace qelva::canerror {

namespace {

constexpr const char *CONTROLLER_STATE_NAMES[] = {"ok", "warn", "error passive", "bus-off",
                                                  "unknown state"};
constexpr const char *ERROR_TYPE_NAMES[] = {"Bit", "Form", "Stuff", "Other"};
// Indexed by the segment code itself, so the order is fixed and codes without a name hold "?!?" as
// placeholders: code 25 is "Acknowledge Slot".
constexpr const char *SEGMENT_NAMES[] = {"?!?",           "?!?",
                                         "ID28...ID21",   "Start Of Frame",
                                         "SRTR Bit",      "IDE Bit",
                                         "ID20...ID18",   "ID17...ID13",
                                         "CRC Sequence",  "Reserved Bit 0",
                                         "Data Field",    "Data Length Code",
                                         "RTR Bit",       "Reserved Bit 1",
                                         "ID4...ID0",     "ID12...ID5",
                                         "?!?",           "Active Error Flag",
                                         "Intermission",  "Tolerate Dom Bits",
                                         "Stuff Count",   "Error Delimiter",
                                         "?!?",           "?!?",
                                         "CRC Delimiter", "Acknowledge Slot",
                                         "End Of Frame",  "Acknowlege Delimiter",
                                         "Overload Flag", "Reserved Bit 0 FD",
                                         "BRS Bit",       "ESI Bit"};
// The lookups bound their index by a mask, a shift or a clamp, not by the table's size, so a table
// that lost an entry would be read past its end.
static_assert(sizeof CONTROLLER_STATE_NAMES / sizeof(char *) == 5, "five state names");
static_assert(sizeof ERROR_TYPE_NAMES / sizeof(char *) == 4, "four error types");
static_assert(sizeof SEGMENT_NAMES / sizeof(char *) == 32, "32 segment codes");

constexpr uint32_t UNKNOWN_STATE = 4;
constexpr uint32_t STATE_RESERVED_BITS = 0x3Fu;
constexpr uint8_t NUMERICAL_BITRATE_LENGTH = 8;
constexpr uint8_t BITRATE_VALUE_LENGTH = 4;
constexpr uint8_t CONTROLLER_TYPE_A = 0;
constexpr uint8_t CONTROLLER_TYPE_B = 6;

// The part of an event record that the texts read: its first 16 bytes.
struct EventPayload {
    uint32_t id;
    uint8_t length;
    uint8_t data[8];
};

EventPayload readEvent(const FrameRecord *event) {
    EventPayload payload;
    payload.id = event->id;
    payload.length = event->len;
    // Copies all eight bytes whatever the length says; of the formatters, just describeBitrate
    // tests the length.
    for (unsigned index = 0; index < 8; ++index)
        payload.data[index] = event->data[index];
    return payload;
}

uint32_t littleEndian32(const uint8_t *bytes) {
    // Put together byte by byte, so the result depends on neither the host's byte order nor the
    // alignment: 01 02 00 00 gives 0x0201, which is 513.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

uint64_t littleEndian64(const uint8_t *bytes) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return littleEndian32(bytes) | uint64_t(littleEndian32(bytes + 4)) << 32;
}

QelvaResult describeControllerState(const EventPayload &event, char *buffer, uint32_t size) {
    uint8_t state = event.data[1];
    // The state sits in the top two bits and the six below must be 0: 0x40 gives "warn", 0xC0
    // "bus-off", but 0x41 "unknown state".
    uint32_t name = (state & STATE_RESERVED_BITS) != 0 ? UNKNOWN_STATE : uint32_t(state) >> 6;
    // The returned length is that of the cut text and stays below size, so size - length is at
    // least 1. In 10 bytes the text is cut to 9 characters, and an appended part gets one byte,
    // just enough for its NUL.
    uint32_t length = formatBounded(buffer, size, "Controller %s", CONTROLLER_STATE_NAMES[name]);
    // The appended parts go into the space left after the text so far.
    if (event.data[2] != 0)
        length += formatBounded(buffer + length, size - length, "; DMA stalls %u",
                                unsigned(event.data[2]));
    if (event.data[3] != 0 || event.data[5] != 0)
        formatBounded(buffer + length, size - length, "; Overruns: Ctrl %u, FIFO %u",
                      unsigned(event.data[3]), unsigned(event.data[5]));
    return QELVA_SUCCESS;
}

QelvaResult describeBitrate(const EventPayload &event, EventFormatState *state, char *buffer,
                            uint32_t size) {
    // Too short to hold the four-byte value: the text says so, yet the call counts as a success
    // and the state is untouched.
    if (event.length < BITRATE_VALUE_LENGTH) {
        formatBounded(buffer, size, "Baudrate ?!?");
        return QELVA_SUCCESS;
    }
    uint32_t value = littleEndian32(event.data);
    if (value == NO_BAUDRATE) {
        formatBounded(buffer, size, "Baudrate NO_BAUDRATE");
    } else if (value == AUTOBAUD) {
        formatBounded(buffer, size, "Baudrate AUTOBAUD");
    } else if (value == (AUTOBAUD | LOM_FLAG)) {
        formatBounded(buffer, size, "Baudrate AUTOBAUD LOM");
    } else {
        const char *suffix = (value & LOM_FLAG) != 0 ? " LOM" : "";
        // Eight bytes mean that a numerical rate follows the register value. This is the one place
        // that stores a rate for describeBusLoad; the other branches leave the earlier one
        // standing.
        if (event.length == NUMERICAL_BITRATE_LENGTH) {
            uint32_t rate = littleEndian32(event.data + 4);
            state->baudrate = rate;
            formatBounded(buffer, size, "Baudrate 0x%08x (%u baud)%s", unsigned(value),
                          unsigned(rate), suffix);
        } else {
            formatBounded(buffer, size, "Baudrate 0x%08x%s", unsigned(value), suffix);
        }
    }
    return QELVA_SUCCESS;
}

QelvaResult describeCanError(const EventPayload &event, const EventFormatState *state, char *buffer,
                             uint32_t size) {
    uint8_t type = state->controller_type;
    // The capture byte is decoded for these two types alone. For others the buffer still gets a
    // text, although the result is an error.
    if (type != CONTROLLER_TYPE_A && type != CONTROLLER_TYPE_B) {
        formatBounded(buffer, size, "Unsupported controller type");
        return QELVA_INVALID_PARAMETER;
    }
    // One byte carries three parts: the error type in its top bits, a direction flag, and the
    // segment code in the low bits.
    uint8_t capture = event.data[1];
    formatBounded(buffer, size, "%s Error (%cx) @ %s, ErrorCnt Rx:%d Tx:%d",
                  ERROR_TYPE_NAMES[capture >> ERROR_TYPE_SHIFT],
                  (capture & ERROR_DIRECTION_RX) != 0 ? 'R' : 'T',
                  SEGMENT_NAMES[capture & ERROR_SEGMENT_MASK], int(event.data[2]),
                  int(event.data[3]));
    return QELVA_SUCCESS;
}

QelvaResult describeBusLoad(const EventPayload &event, EventFormatState *state, char *buffer,
                            uint32_t size) {
    uint64_t bits = littleEndian64(event.data);
    uint64_t ts = state->ts;
    // This check and the two after it return before the sample is stored, so ts_last and bits_last
    // keep their values.
    if (ts == 0) {
        formatBounded(buffer, size, "Invalid timestamp");
        return QELVA_INVALID_PARAMETER;
    }
    uint64_t tsFreq = state->ts_freq;
    if (tsFreq == 0) {
        formatBounded(buffer, size, "Invalid timestamp freq");
        return QELVA_INVALID_PARAMETER;
    }
    uint32_t baudrate = state->baudrate;
    if (baudrate == 0) {
        formatBounded(buffer, size, "Invalid numerical baudrate");
        return QELVA_INVALID_PARAMETER;
    }

    uint64_t tsLast = state->ts_last;
    // Subtracted unsigned, then read as signed: a counter that wrapped from 2^64 - 10 to 5 still
    // gives 15, while a step backwards comes out negative.
    int64_t ticks = int64_t(ts - tsLast);
    int64_t bitsSeen = int64_t(bits - state->bits_last);
    // Must come before the tick test, as a difference from 0 is no measured interval. Since ts is
    // not 0 here, a stored sample cannot be mistaken for a missing one. Later events give, for
    // 250000 bits in 1000000 ticks at 1000000 ticks per second and 500000 baud, 50%.
    if (tsLast == 0)
        formatBounded(buffer, size, "First Busload event");
    else if (ticks <= 0)
        formatBounded(buffer, size, "Busload-Error! ts_last>=ts");
    else if (bitsSeen < 0)
        formatBounded(buffer, size, "Busload-Error! bits_last>=bits");
    else
        formatBounded(
            buffer, size, "Busload %u%%",
            unsigned(busLoadPercent(tsFreq, uint64_t(bitsSeen), uint64_t(ticks), baudrate)));
    // This event becomes the previous sample.
    state->ts_last = ts;
    // The two "Busload-Error!" cases get here too, so after a jump backwards the next event is
    // measured from the new values.
    state->bits_last = bits;
    return QELVA_SUCCESS;
}

} // namespace

const char *errorTypeName(uint32_t type) {
    return ERROR_TYPE_NAMES[type & 3u];
}
const char *segmentName(uint32_t segment) {
    return SEGMENT_NAMES[segment & ERROR_SEGMENT_MASK];
}
const char *controllerStateName(uint32_t index) {
    // Clamped, not masked like the two lookups above: an index over 4 gives "unknown state"
    // instead of wrapping to another name.
    return CONTROLLER_STATE_NAMES[index <= UNKNOWN_STATE ? index : UNKNOWN_STATE];
}

QelvaResult formatEventText(const FrameRecord *event, EventFormatState *state, char *buffer,
                            uint32_t bufferSize) {
    if (event == nullptr || state == nullptr || buffer == nullptr || bufferSize == 0)
        return QELVA_INVALID_PARAMETER;
    EventPayload payload = readEvent(event);
    if (!QELVA_IS_EVENT_ID(payload.id)) {
        formatBounded(buffer, bufferSize, "Not an event id");
        return QELVA_NOT_SUPPORTED;
    }
    switch (payload.id) {
    case EVENT_CONTROLLER_STATE:
        return describeControllerState(payload, buffer, bufferSize);
    case EVENT_BITRATE:
        return describeBitrate(payload, state, buffer, bufferSize);
    case EVENT_CAN_ERROR:
        return describeCanError(payload, state, buffer, bufferSize);
    case EVENT_BUSLOAD:
        return describeBusLoad(payload, state, buffer, bufferSize);
    default:
        break;
    }
    // Shown as the offset from the first event id, for unknown and user events alike; both count
    // as a success.
    unsigned number = unsigned(payload.id - EVENT_ID_FIRST);
    if (payload.id < EVENT_USER_FIRST)
        formatBounded(buffer, bufferSize, "Unknown event 0x%02x", number);
    else
        formatBounded(buffer, bufferSize, "User event 0x%02x", number);
    return QELVA_SUCCESS;
}

} // namespace qelva::canerror
