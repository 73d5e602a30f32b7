/*
 * Checks the texts and result codes canFormatEvent gives for controller state, bit rate and CAN
 * error events, and for identifiers of other kinds. Tables of events go through a fresh state
 * each, so nothing carries over from one row to the next. Further tests look at the side effect on
 * the state's bit rate and at exactly which bytes of the buffer are written, using buffers that
 * end at a faulting page to catch writes past the end.
 */
#include "event_support.h"
#include "guard_page.h"

#include <gtest/gtest.h>

namespace {

// The controller type is kept beside the event because it is passed in the state; the CAN error
// rows depend on it, with types 0 and 6 decoded and 1 and 255 refused. The intent only labels
// failures.
struct EventCase {
    const char *intent;
    FrameRecord event;
    uint8_t controllerType;
    const char *text;
    QelvaResult result;
};

// In a state event byte 1 is the state, byte 2 the stalls, byte 3 the controller overruns and byte
// 5 the FIFO overruns; if either overrun count is nonzero, both are shown. In a CAN error byte 1
// packs three fields: the top two bits give the kind, bit 5 the direction and the low five the
// segment. So 0x83 is kind 2, bit 5 clear, segment 3: a stuff error while sending, at Start Of
// Frame. Bytes 2 and 3 are the receive and transmit counters.
const EventCase EVENT_CASES[] = {
    // Controller state
    {"state ok", makeEvent(0x40000000, 8, {0, 0x00}), 0, "Controller ok", 0},
    {"state warn", makeEvent(0x40000000, 8, {0, 0x40}), 0, "Controller warn", 0},
    {"state error passive", makeEvent(0x40000000, 8, {0, 0x80}), 0, "Controller error passive", 0},
    {"state bus-off", makeEvent(0x40000000, 8, {0, 0xC0}), 0, "Controller bus-off", 0},
    {"low bit set", makeEvent(0x40000000, 8, {0, 0x41}), 0, "Controller unknown state", 0},
    {"bit 5 set", makeEvent(0x40000000, 8, {0, 0x20}), 0, "Controller unknown state", 0},
    {"all low bits", makeEvent(0x40000000, 8, {0, 0x3F}), 0, "Controller unknown state", 0},
    {"stalls and FIFO overruns", makeEvent(0x40000000, 8, {0, 0xC0, 3, 0, 0, 1}), 0,
     "Controller bus-off; DMA stalls 3; Overruns: Ctrl 0, FIFO 1", 0},
    {"controller overruns alone", makeEvent(0x40000000, 8, {0, 0x40, 0, 7, 0, 0}), 0,
     "Controller warn; Overruns: Ctrl 7, FIFO 0", 0},
    {"stalls alone, byte 4 ignored", makeEvent(0x40000000, 8, {9, 0x00, 255, 0, 44, 0}), 0,
     "Controller ok; DMA stalls 255", 0},
    {"largest counts", makeEvent(0x40000000, 8, {0, 0x80, 255, 255, 0, 255}), 0,
     "Controller error passive; DMA stalls 255; Overruns: Ctrl 255, FIFO 255", 0},
    // Bit rate
    {"too short", makeEvent(0x40000001, 3, {0xFF, 0xFF, 0xFF, 0x7F}), 0, "Baudrate ?!?", 0},
    {"no length", makeEvent(0x40000001, 0, {}), 0, "Baudrate ?!?", 0},
    {"no bit rate", makeEvent(0x40000001, 4, {0xFF, 0xFF, 0xFF, 0x7F}), 0, "Baudrate NO_BAUDRATE",
     0},
    {"automatic", makeEvent(0x40000001, 8, {0xFE, 0xFF, 0xFF, 0x00}), 0, "Baudrate AUTOBAUD", 0},
    {"automatic listening", makeEvent(0x40000001, 8, {0xFE, 0xFF, 0xFF, 0x40}), 0,
     "Baudrate AUTOBAUD LOM", 0},
    {"numerical, listening", makeEvent(0x40000001, 8, {0x02, 0, 0, 0x40, 0x20, 0xA1, 0x07, 0}), 0,
     "Baudrate 0x40000002 (500000 baud) LOM", 0},
    {"numerical", makeEvent(0x40000001, 8, {0x1C, 0x00, 0x14, 0x00, 0x40, 0x42, 0x0F, 0}), 0,
     "Baudrate 0x0014001c (1000000 baud)", 0},
    {"six bytes", makeEvent(0x40000001, 6, {0x02, 0, 0, 0x40, 0x20, 0xA1}), 0,
     "Baudrate 0x40000002 LOM", 0},
    {"remote flag in length", makeEvent(0x40000001, 0x18, {0xAB, 0xCD, 0xEF, 0x01, 1, 2, 3, 4}), 0,
     "Baudrate 0x01efcdab", 0},
    {"nine bytes", makeEvent(0x40000001, 9, {0, 0, 0, 0x80, 1, 0, 0, 0}), 0, "Baudrate 0x80000000",
     0},
    // CAN error
    {"stuff error sending", makeEvent(0x40000002, 8, {0, 0x83, 0, 8}), 0,
     "Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:8", 0},
    {"bit error receiving", makeEvent(0x40000002, 8, {0, 0x20, 0, 8}), 0,
     "Bit Error (Rx) @ ?!?, ErrorCnt Rx:0 Tx:8", 0},
    {"form error, type 6", makeEvent(0x40000002, 8, {0, 0x48, 255, 128}), 6,
     "Form Error (Tx) @ CRC Sequence, ErrorCnt Rx:255 Tx:128", 0},
    {"other error", makeEvent(0x40000002, 8, {0, 0xFF, 1, 2}), 0,
     "Other Error (Rx) @ ESI Bit, ErrorCnt Rx:1 Tx:2", 0},
    {"controller type 1", makeEvent(0x40000002, 8, {0, 0x83, 0, 8}), 1,
     "Unsupported controller type", 87},
    {"controller type 255", makeEvent(0x40000002, 8, {0, 0x83, 0, 8}), 255,
     "Unsupported controller type", 87},
    // Other numbers
    {"first undefined", makeEvent(0x40000004, 0, {}), 0, "Unknown event 0x04", 0},
    {"last undefined", makeEvent(0x4000007F, 0, {}), 0, "Unknown event 0x7f", 0},
    {"first user", makeEvent(0x40000080, 0, {}), 0, "User event 0x80", 0},
    {"user", makeEvent(0x400000AB, 0, {}), 0, "User event 0xab", 0},
    {"last user", makeEvent(0x400000FF, 0, {}), 0, "User event 0xff", 0},
    {"frame identifier", makeEvent(0x00000123, 0, {}), 0, "Not an event id", 50},
    {"just below", makeEvent(0x3FFFFFFF, 0, {}), 0, "Not an event id", 50},
    {"just above", makeEvent(0x40000100, 0, {}), 0, "Not an event id", 50},
    {"bit 31 set", makeEvent(0xC0000000, 0, {}), 0, "Not an event id", 50},
    {"bit 31 with an event number", makeEvent(0xC0000001, 0, {}), 0, "Not an event id", 50},
};

TEST(EventTexts, EachKindGivesItsText) {
    for (const EventCase &c : EVENT_CASES) {
        // A new state for each row is needed because a numerical bit rate event changes the state
        // it is given.
        EventFormatState state = makeState();
        state.controller_type = c.controllerType;
        EventText got = formatEvent(c.event, state);
        // The text is compared for refused events too: results 87 and 50 still come with a message
        // in the buffer.
        EXPECT_EQ(got.text, c.text) << c.intent;
        EXPECT_EQ(got.result, c.result) << c.intent;
    }
}

TEST(EventTexts, EverySegmentHasItsName) {
    // The index is the segment number from the low five bits of byte 1; numbers without a name
    // show "?!?".
    const char *const segments[32] = {"?!?",           "?!?",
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
    for (uint8_t segment = 0; segment < 32; ++segment) {
        EventFormatState state = makeState();
        // 0x40 selects a form error with the direction bit clear, and a segment below 32 cannot
        // reach either field. The differing counters 3 and 4 would expose a swap.
        EventText got =
            formatEvent(makeEvent(0x40000002, 8, {0, uint8_t(0x40 | segment), 3, 4}), state);
        EXPECT_EQ(got.text,
                  std::string("Form Error (Tx) @ ") + segments[segment] + ", ErrorCnt Rx:3 Tx:4");
    }
}

TEST(EventTexts, OnlyTheNumericalBitRateSetsTheState) {
    // Only a length of exactly 8 with a numerical rate may store bytes 4 to 7. The other rows
    // carry the same 500000 in those bytes, so code that ignored the length or the special rates
    // would be caught. The remote flag makes the length 0x18, which no longer equals 8.
    struct Case {
        const char *intent;
        FrameRecord event;
        uint32_t baudrateAfter;
    } const cases[] = {
        {"eight bytes", makeEvent(0x40000001, 8, {0x02, 0, 0, 0x40, 0x20, 0xA1, 0x07, 0}), 500000},
        {"eight bytes, rate 0", makeEvent(0x40000001, 8, {0x02, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"six bytes", makeEvent(0x40000001, 6, {0x02, 0, 0, 0x40, 0x20, 0xA1, 0x07, 0}), 1234},
        {"remote flag", makeEvent(0x40000001, 0x18, {0x02, 0, 0, 0, 0x20, 0xA1, 0x07, 0}), 1234},
        {"automatic", makeEvent(0x40000001, 8, {0xFE, 0xFF, 0xFF, 0x40, 0x20, 0xA1, 0x07, 0}),
         1234},
        {"none set", makeEvent(0x40000001, 8, {0xFF, 0xFF, 0xFF, 0x7F, 0x20, 0xA1, 0x07, 0}), 1234},
        {"too short", makeEvent(0x40000001, 3, {0x02, 0, 0, 0, 0x20, 0xA1, 0x07, 0}), 1234},
    };
    for (const Case &c : cases) {
        // 1234 occurs in no event, so an untouched rate can be told from a stored one, including
        // the stored 0 of the second row.
        EventFormatState state = makeState(1000, 1234);
        formatEvent(c.event, state);
        EXPECT_EQ(state.baudrate, c.baudrateAfter) << c.intent;
    }
}

TEST(EventTexts, MissingArgumentsWriteNothing) {
    // The event and state are valid, so each call below has just one reason to be refused.
    FrameRecord event = makeEvent(0x40000000, 8, {});
    EventFormatState state = makeState();
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(canFormatEvent(nullptr, &state, buffer, sizeof buffer), 87u);
    EXPECT_EQ(canFormatEvent(&event, nullptr, buffer, sizeof buffer), 87u);
    EXPECT_EQ(canFormatEvent(&event, &state, nullptr, sizeof buffer), 87u);
    EXPECT_EQ(canFormatEvent(&event, &state, buffer, 0), 87u);
    for (char byte : buffer)
        EXPECT_EQ(byte, 'x');
}

struct BoundedCase {
    const char *intent;
    FrameRecord event;
    uint32_t size;
    const char *text;
};

// Every expected text fills its buffer to size - 1 characters. "Controller ok" needs 14 bytes with
// the terminator, so at 11 only "Controller" fits and the stall count has no room left. At 20 the
// appended part gets just its semicolon in, and at 40 the cut falls inside the second append.
const BoundedCase BOUNDED_CASES[] = {
    {"appended part finds one byte", makeEvent(0x40000000, 8, {0, 0x00, 5}), 11, "Controller"},
    {"whole first part", makeEvent(0x40000000, 8, {0, 0x00, 5}), 14, "Controller ok"},
    {"appended part cut", makeEvent(0x40000000, 8, {0, 0xC0, 3, 0, 0, 1}), 20,
     "Controller bus-off;"},
    {"second append cut", makeEvent(0x40000000, 8, {0, 0xC0, 3, 0, 0, 1}), 40,
     "Controller bus-off; DMA stalls 3; Overr"},
    {"one byte", makeEvent(0x40000000, 8, {0, 0xC0, 3, 0, 0, 1}), 1, ""},
    {"cut text", makeEvent(0x40000004, 0, {}), 5, "Unkn"},
    {"one byte short", makeEvent(0x40000004, 0, {}), 18, "Unknown event 0x0"},
    {"exact fit", makeEvent(0x40000004, 0, {}), 19, "Unknown event 0x04"},
    {"not an event, cut", makeEvent(0x123, 0, {}), 4, "Not"},
};

// Each buffer ends right before a page that faults: a write beyond it would
// give 87 instead of the text.
TEST(EventTexts, TextsStayInsideTheBuffer) {
    for (const BoundedCase &c : BOUNDED_CASES) {
        // Exactly the size given to the call, so even one byte too many lands on the faulting
        // page.
        char *buffer = bytesBeforeGuardPage(c.size);
        std::memset(buffer, 'x', c.size);
        EventFormatState state = makeState();
        QelvaResult result = canFormatEvent(&c.event, &state, buffer, c.size);
        // Cutting a text does not change the result: the single row that is no event gives 50 and
        // the others 0, however little fits.
        EXPECT_EQ(result, c.event.id == 0x123 ? 50u : 0u) << c.intent;
        EXPECT_EQ(std::string(buffer), c.text) << c.intent;
        // As each text fills its buffer, the last byte has to be the terminator.
        EXPECT_EQ(buffer[c.size - 1], '\0') << c.intent;
    }
}

TEST(EventTexts, BytesAfterAShorterTextKeepTheirValues) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    EventFormatState state = makeState();
    FrameRecord event = makeEvent(0x40000000, 8, {0, 0x00});
    ASSERT_EQ(canFormatEvent(&event, &state, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "Controller ok");
    // The text takes 13 characters and a terminator, so bytes 14 to 30 must keep their 'x'. Byte
    // 31, the last one, is set to zero whatever the length of the text, so a caller cannot count
    // on the rest being either cleared or wholly untouched.
    for (size_t index = 14; index < sizeof buffer - 1; ++index)
        EXPECT_EQ(buffer[index], 'x') << index;
    EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
}

TEST(EventTexts, AHugeSizeWritesOnlyTheFirstByte) {
    // Both sizes have the top bit set and would be negative as signed 32-bit numbers. The call
    // still succeeds but yields an empty text.
    for (uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
        // Only one byte is writable whatever size is claimed, so a second written byte would
        // fault.
        char *buffer = bytesBeforeGuardPage(1);
        buffer[0] = 'x';
        EventFormatState state = makeState();
        FrameRecord event = makeEvent(0x40000000, 8, {0, 0xC0, 3, 0, 0, 1});
        EXPECT_EQ(canFormatEvent(&event, &state, buffer, size), 0u);
        EXPECT_EQ(buffer[0], '\0');
    }
}

} // namespace
