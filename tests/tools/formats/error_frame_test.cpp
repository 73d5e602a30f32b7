// Controller events as error frames: every row of docs/error-frames.md, the
// way back, and candump -e's text of each.
#include "error_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// Checks the mapping between controller events and SocketCAN error frames in both directions,
// together with the text candump prints. One table of events is turned into error frames,
// described and turned back, and must give the same events; a second table holds frames as other
// writers send them, which are only turned into events. Both work on the payload bytes: byte 1
// holds the state code or the capture byte, and the bytes after it hold counts. The helper here
// sets the length to 8 even for a shorter payload, with zeros behind it, because the way back
// produces full events and the length is compared.
FrameRecord eventOf(uint32_t id, std::initializer_list<uint8_t> payload) {
    FrameRecord event{};
    event.id = id;
    event.len = 8;
    size_t index = 0;
    for (uint8_t byte : payload)
        event.data[index++] = byte;
    return event;
}

// Writes the frame as a log shows it, in upper case: 8 digits, '#' and 16 digits make 25
// characters, which fit in the buffer with the NUL.
std::string hexOf(const ErrorFrame &frame) {
    char text[32];
    int used = std::snprintf(text, sizeof text, "%08X#", frame.canId);
    for (uint8_t byte : frame.data)
        used += std::snprintf(text + used, sizeof text - size_t(used), "%02X", byte);
    return text;
}

struct EventRow {
    const char *intent;
    // For a bus error the top two bits of byte 1 are the kind (bit, form, stuff, other), 0x20
    // means receiving and the low five bits are the segment. Byte 2 counts receive errors and byte
    // 3 transmit errors.
    FrameRecord event;
    const char *frame;     // the error frame written, as a log shows it
    const char *described; // candump -e's text, parts joined by " | "
};

// The form error 0x78 is 01 1 11000: kind form (02 in byte 2), receiving (no 80 there), segment
// 0x18 in byte 3. Its counters 1 and 2 end up as 02 01 in bytes 6 and 7. Warning and passive set
// the receive and the transmit bit together. The unknown state 0x41 is kept in byte 0, which lets
// it survive the way back. Counters that are both zero get no part in the text.
const EventRow EVENT_ROWS[] = {
    {"stuff error while sending, TEC 8", eventOf(EVENT_CAN_ERROR, {0, 0x83, 0, 8}),
     "20000088#0000840300000800",
     "protocol-violation{{bit-stuffing-error,error-on-tx}{start-of-frame}} | bus-error | "
     "error-counter-tx-rx{{8}{0}}"},
    {"bit error while receiving, no segment", eventOf(EVENT_CAN_ERROR, {0, 0x20, 5, 0}),
     "20000088#0000010000000005",
     "protocol-violation{{single-bit-error}{}} | bus-error | error-counter-tx-rx{{0}{5}}"},
    {"form error at the CRC delimiter", eventOf(EVENT_CAN_ERROR, {0, 0x78, 1, 2}),
     "20000088#0000021800000201",
     "protocol-violation{{frame-format-error}{crc-delimiter}} | bus-error | "
     "error-counter-tx-rx{{2}{1}}"},
    {"other error at the ACK slot while sending", eventOf(EVENT_CAN_ERROR, {0, 0xD9, 0, 0x80}),
     "20000088#0000801900008000",
     "protocol-violation{{error-on-tx}{acknowledge-slot}} | bus-error | "
     "error-counter-tx-rx{{128}{0}}"},
    {"a segment candump does not name", eventOf(EVENT_CAN_ERROR, {0, 0x94, 0, 0}),
     "20000088#0000841400000000",
     "protocol-violation{{bit-stuffing-error,error-on-tx}{unspecified}} | bus-error"},
    {"ok", eventOf(EVENT_CONTROLLER_STATE, {0, 0x00}), "20000084#0040000000000000",
     "controller-problem{back-to-error-active} | bus-error"},
    {"warn", eventOf(EVENT_CONTROLLER_STATE, {0, 0x40}), "20000084#000C000000000000",
     "controller-problem{rx-error-warning,tx-error-warning} | bus-error"},
    {"error passive", eventOf(EVENT_CONTROLLER_STATE, {0, 0x80}), "20000084#0030000000000000",
     "controller-problem{rx-error-passive,tx-error-passive} | bus-error"},
    {"bus-off", eventOf(EVENT_CONTROLLER_STATE, {0, 0xC0}), "200000C0#0000000000000000",
     "bus-off | bus-error"},
    {"bus-off with DMA stalls and a FIFO overrun",
     eventOf(EVENT_CONTROLLER_STATE, {0, 0xC0, 3, 0, 0, 1}), "200000C4#0001030000010000",
     "controller-problem{rx-overflow} | bus-off | bus-error"},
    {"passive with controller overruns", eventOf(EVENT_CONTROLLER_STATE, {0, 0x80, 0, 2}),
     "20000084#0031000200000000",
     "controller-problem{rx-overflow,rx-error-passive,tx-error-passive} | bus-error"},
    {"an unknown state code", eventOf(EVENT_CONTROLLER_STATE, {0, 0x41}),
     "20000084#4100000000000000", "controller-problem{} | bus-error"},
};

// The strict round trip: no information of these events may be lost in the error frame.
TEST(ErrorFrame, EveryEventRowWritesItsFrameAndReadsBackAsTheSameEvent) {
    for (const EventRow &row : EVENT_ROWS) {
        ErrorFrame frame;
        ASSERT_TRUE(errorFrameOfEvent(row.event, frame)) << row.intent;
        EXPECT_EQ(hexOf(frame), row.frame) << row.intent;
        char text[256];
        describeErrorFrame(frame, " | ", text, sizeof text);
        EXPECT_STREQ(text, row.described) << row.intent;
        FrameRecord back[MAX_EVENTS_OF_ERROR_FRAME];
        // Exactly one event is asserted before back[0] is looked at. A protocol class here must
        // not produce an additional state event.
        ASSERT_EQ(eventsOfErrorFrame(frame, back), 1u) << row.intent;
        EXPECT_EQ(back[0].id, row.event.id) << row.intent;
        EXPECT_EQ(back[0].len, row.event.len) << row.intent;
        EXPECT_EQ(0, std::memcmp(back[0].data, row.event.data, 8)) << row.intent;
    }
}

// The list mixes other events with a plain frame's identifier, 0x123.
TEST(ErrorFrame, EventsWithoutAnErrorMeaningHaveNoFrame) {
    for (uint32_t id : {EVENT_BITRATE, EVENT_BUSLOAD, 0x40000004u, EVENT_USER_FIRST, 0x123u}) {
        ErrorFrame frame;
        // Set beforehand so that the check after the call shows that a refused event leaves the
        // frame's identifier alone.
        frame.canId = 0;
        EXPECT_FALSE(errorFrameOfEvent(eventOf(id, {1, 2, 3}), frame)) << std::hex << id;
        EXPECT_EQ(frame.canId, 0u);
    }
}

struct ForeignRow {
    const char *intent;
    uint32_t canId;
    uint8_t data[8];
    // Zero for frames that mean no event; the fields below are then not compared.
    size_t events;
    uint32_t firstId;
    // The capture byte is put together again from bytes 2 and 3. In the first row 02 is a form
    // error, without 80 it was received, and the segment is 0A: 0x40 + 0x20 + 0x0A = 0x6A. A frame
    // that says nothing about the kind becomes 0xD9.
    uint8_t firstByte1; // capture byte or state code
    // The receive error counter, found in byte 7 of the error frame.
    uint8_t firstByte2;
    // The transmit error counter from byte 6, or an overrun count. An overflow flagged without
    // counts yields 1, so the event still reports an overrun, and its state code 0xFF stands
    // beside it because the frame gives no state.
    uint8_t firstByte3;
};

// Error frames other writers (the kernel's drivers) send.
const ForeignRow FOREIGN_ROWS[] = {
    {"a newer kernel's counters flag",
     0x20000288,
     {0, 0, 0x02, 0x0A, 0, 0, 9, 4},
     1,
     EVENT_CAN_ERROR,
     0x6A,
     4,
     9},
    {"no acknowledge alone", 0x20000020, {0, 0, 0, 0, 0, 0, 0, 0}, 1, EVENT_CAN_ERROR, 0xD9, 0, 0},
    {"tx passive only",
     0x20000004,
     {0, 0x20, 0, 0, 0, 0, 0, 0},
     1,
     EVENT_CONTROLLER_STATE,
     0x80,
     0,
     0},
    {"rx warning only",
     0x20000004,
     {0, 0x04, 0, 0, 0, 0, 0, 0},
     1,
     EVENT_CONTROLLER_STATE,
     0x40,
     0,
     0},
    {"an overflow without counts",
     0x20000004,
     {0, 0x01, 0, 0, 0, 0, 0, 0},
     1,
     EVENT_CONTROLLER_STATE,
     0xFF,
     0,
     1},
    {"restarted after bus-off", 0x20000100, {}, 1, EVENT_CONTROLLER_STATE, 0x00, 0, 0},
    {"protocol and state in one frame",
     0x2000008C,
     {0, 0x10, 0x04, 0x03, 0, 0, 0, 0x80},
     2,
     EVENT_CAN_ERROR,
     0xA3,
     0x80,
     0},
    {"a bus error alone", 0x20000080, {0, 0, 0, 0, 0, 0, 0, 0}, 1, EVENT_CAN_ERROR, 0xD9, 0, 0},
    {"lost arbitration means no event", 0x20000002, {5}, 0, 0, 0, 0, 0},
    {"tx timeout means no event", 0x20000001, {}, 0, 0, 0, 0, 0},
    {"transceiver means no event", 0x20000010, {0, 0, 0, 0, 0x04}, 0, 0, 0, 0, 0},
};

// These frames need not survive a round trip: one direction alone being passive or in warning is
// enough for the whole controller's state.
TEST(ErrorFrame, ForeignErrorFramesBecomeTheEventsTheyMean) {
    for (const ForeignRow &row : FOREIGN_ROWS) {
        ErrorFrame frame;
        frame.canId = row.canId;
        std::memcpy(frame.data, row.data, 8);
        FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
        ASSERT_EQ(eventsOfErrorFrame(frame, events), row.events) << row.intent;
        // With no event the array holds nothing to compare.
        if (row.events == 0)
            continue;
        EXPECT_EQ(events[0].id, row.firstId) << row.intent;
        EXPECT_EQ(events[0].data[1], row.firstByte1) << row.intent;
        EXPECT_EQ(events[0].data[2], row.firstByte2) << row.intent;
        EXPECT_EQ(events[0].data[3], row.firstByte3) << row.intent;
    }
    // The table checks the first event of a frame. This repeats its two-event case to look at the
    // second: the bus error comes first, the state after it.
    ErrorFrame both;
    both.canId = 0x2000008C;
    both.data[1] = 0x10;
    both.data[2] = 0x04;
    FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
    ASSERT_EQ(eventsOfErrorFrame(both, events), 2u);
    EXPECT_EQ(events[1].id, EVENT_CONTROLLER_STATE);
    EXPECT_EQ(events[1].data[1], CONTROLLER_STATE_ERROR_PASSIVE);
    EXPECT_EQ(events[1].data[2], 0) << "no counts beside a protocol class";
}

// The buffer starts with "x", so the empty text proves that describeErrorFrame wrote a NUL even
// when it describes nothing.
TEST(ErrorFrame, CandumpDescribesNothingBeyondItsClassesAndCutsAtTheBuffer) {
    ErrorFrame frame;
    frame.canId = 0x20000288; // Debian's candump refuses classes above 0x200
    frame.data[6] = 1;
    char text[64] = "x";
    EXPECT_EQ(describeErrorFrame(frame, ",", text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    frame.canId = 0x20000040;
    // Room for four characters and the NUL, so "bus-off" is cut to "bus-" and still ends properly.
    char small[5];
    describeErrorFrame(frame, ",", small, sizeof small);
    EXPECT_STREQ(small, "bus-");
}

} // namespace

} // namespace qelva::test
