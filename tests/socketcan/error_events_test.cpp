// Every class of the kernel's error frames as the library's events: one row
// per class, with the events it must give, their texts through
// canFormatEvent, and the error frame each event turns back into.
#include "error_events.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace qsocketcan;

// Builds the kernel-style error frame that each test feeds in. Bytes left out of the list stay
// zero and the length is CAN_ERR_DLC whatever the list holds, so {9} gives data[0] = 9 followed by
// zeros. The list may hold at most the eight bytes of a classic CAN payload.
can_frame errorFrame(canid_t classes, std::initializer_list<uint8_t> data) {
    can_frame frame{};
    frame.can_id = CAN_ERR_FLAG | classes;
    frame.len = CAN_ERR_DLC;
    size_t i = 0;
    for (uint8_t byte : data)
        frame.data[i++] = byte;
    return frame;
}

// Formats one event by itself: the format state is new on each call, so the text cannot depend on
// events formatted before it.
std::string textOf(const BusFrame &event) {
    FrameRecord record{};
    record.id = event.id;
    record.len = event.len;
    // All eight payload bytes are copied whatever the event's length says, so the buffer behind
    // the event must hold eight.
    std::copy(event.data, event.data + 8, record.data);
    EventFormatState state{};
    char text[128];
    EXPECT_EQ(canFormatEvent(&record, &state, text, sizeof text), QELVA_SUCCESS);
    return text;
}

// One row of the table. The size of the texts is also the number of events expected, so an empty
// list means that the frame must give none.
struct ErrorClassCase {
    const char *intent;
    can_frame frame;
    std::vector<std::string> texts; // the events, in order
};

// In the frames, data[1] carries the controller state, data[2] the kind of protocol error, data[3]
// its place, data[6] the transmit counter and data[7] the receive counter. So {..., 7, 9} with
// CAN_ERR_CNT must read "Rx:9 Tx:7", and rows without counters expect zeros. A protocol error
// counts as received unless CAN_ERR_PROT_TX is set. Arbitration lost in bit 9 lies past the eight
// bits ID28 to ID21, hence ID20...ID18.
const ErrorClassCase CASES[] = {
    {"bus-off", errorFrame(CAN_ERR_BUSOFF, {}), {"Controller bus-off"}},
    {"error passive (receive)",
     errorFrame(CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_RX_PASSIVE, 0, 0, 0, 0, 5, 130}),
     {"Controller error passive"}},
    {"error passive (transmit)",
     errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE}),
     {"Controller error passive"}},
    {"warning", errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_WARNING}), {"Controller warn"}},
    {"back to error active", errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_ACTIVE}), {"Controller ok"}},
    {"restarted", errorFrame(CAN_ERR_RESTARTED, {}), {"Controller ok"}},
    {"receive overflow",
     errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_OVERFLOW}),
     {"Controller ok; Overruns: Ctrl 1, FIFO 0"}},
    {"transmit overflow",
     errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_OVERFLOW}),
     {"Controller ok; Overruns: Ctrl 0, FIFO 1"}},
    {"stuff error on receive in the data field, with counters",
     errorFrame(CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT,
                {0, 0, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_DATA, 0, 0, 7, 9}),
     {"Stuff Error (Rx) @ Data Field, ErrorCnt Rx:9 Tx:7"}},
    {"form error on transmit at the CRC delimiter",
     errorFrame(CAN_ERR_PROT,
                {0, 0, CAN_ERR_PROT_FORM | CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_CRC_DEL}),
     {"Form Error (Tx) @ CRC Delimiter, ErrorCnt Rx:0 Tx:0"}},
    {"bit error: dominant bit not sent, in the identifier",
     errorFrame(CAN_ERR_PROT,
                {0, 0, CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ID28_21}),
     {"Bit Error (Tx) @ ID28...ID21, ErrorCnt Rx:0 Tx:0"}},
    {"unspecified protocol error at start of frame",
     errorFrame(CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_UNSPEC, CAN_ERR_PROT_LOC_SOF}),
     {"Other Error (Rx) @ Start Of Frame, ErrorCnt Rx:0 Tx:0"}},
    {"arbitration lost in bit 9",
     errorFrame(CAN_ERR_LOSTARB, {9}),
     {"Bit Error (Tx) @ ID20...ID18, ErrorCnt Rx:0 Tx:0"}},
    {"missing acknowledge",
     errorFrame(CAN_ERR_ACK, {}),
     {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:0 Tx:0"}},
    {"missing acknowledge told as a protocol error too: one event",
     errorFrame(CAN_ERR_ACK | CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ACK}),
     {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:0 Tx:0"}},
    {"transceiver fault",
     errorFrame(CAN_ERR_TRX, {0, 0, 0, 0, CAN_ERR_TRX_CANH_NO_WIRE}),
     {"Other Error (Rx) @ ?!?, ErrorCnt Rx:0 Tx:0"}},
    {"transmit timeout",
     errorFrame(CAN_ERR_TX_TIMEOUT, {}),
     {"Other Error (Tx) @ ?!?, ErrorCnt Rx:0 Tx:0"}},
    {"counters alone: no event", errorFrame(CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 1, 2}), {}},
    {"error and the state it led to, in that order",
     errorFrame(
         CAN_ERR_PROT | CAN_ERR_CRTL | CAN_ERR_CNT,
         {0, CAN_ERR_CRTL_RX_WARNING, CAN_ERR_PROT_BIT, CAN_ERR_PROT_LOC_ACK_DEL, 0, 0, 0, 97}),
     {"Bit Error (Rx) @ Acknowlege Delimiter, ErrorCnt Rx:97 Tx:0", "Controller warn"}},
};

TEST(ErrorFrameEvents, EveryClassGivesItsEventsAndTheirTexts) {
    for (const ErrorClassCase &c : CASES) {
        SCOPED_TRACE(c.intent);
        // The view keeps counters from one frame to the next. A new one per row stops the 7 and 9
        // of the stuff error row from showing up in later rows that expect zeros.
        ControllerView view;
        BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
        size_t n = eventsOfErrorFrame(c.frame, 1234, view, events);
        // This must end the test on a mismatch, because the loop below uses the event index to
        // read the texts too.
        ASSERT_EQ(n, c.texts.size());
        for (size_t i = 0; i < n; ++i) {
            // The time handed in must come out on each event of the frame, also when one frame
            // gives two.
            EXPECT_EQ(events[i].timeUs, 1234u);
            EXPECT_EQ(textOf(events[i]), c.texts[i]);
        }
    }
}

// Turns each event into a frame by itself and reads that frame again. The last row gives two
// events and so two separate frames. The rebuilt frame is not compared with the row's own, since
// only the events have to agree.
TEST(ErrorFrameEvents, EachEventTurnsBackIntoAFrameWithTheSameEvents) {
    for (const ErrorClassCase &c : CASES) {
        SCOPED_TRACE(c.intent);
        ControllerView view;
        BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
        size_t n = eventsOfErrorFrame(c.frame, 0, view, events);
        for (size_t i = 0; i < n; ++i) {
            can_frame back;
            uint8_t payload[8];
            std::copy(events[i].data, events[i].data + 8, payload);
            ASSERT_TRUE(errorFrameOfEvent(events[i].id, payload, back));
            EXPECT_NE(back.can_id & CAN_ERR_FLAG, 0u);
            // With an empty view, counters in the replayed text can only come from the rebuilt
            // frame, not from what the first pass remembered.
            ControllerView again;
            BusFrame replay[MAX_EVENTS_PER_ERROR_FRAME];
            // Exactly one event must come back, so a rebuilt frame may not bring a second one
            // along, such as a state change beside the error.
            ASSERT_EQ(eventsOfErrorFrame(back, 0, again, replay), 1u);
            EXPECT_EQ(textOf(replay[0]), c.texts[i]);
            // The range covers data[1] alone, compared as a vector of one byte, in addition to the
            // text.
            EXPECT_EQ(std::vector<uint8_t>(replay[0].data + 1, replay[0].data + 2),
                      std::vector<uint8_t>(events[i].data + 1, events[i].data + 2));
        }
    }
}

// Bit rate, bus load and user events have no counterpart among error frames, so the conversion has
// to return false. The frame is left unset here and is not read afterwards.
TEST(ErrorFrameEvents, EventsWithoutAnErrorFrameAreRefused) {
    uint8_t payload[8] = {};
    can_frame frame;
    for (uint32_t id : {EVENT_BITRATE, EVENT_BUSLOAD, EVENT_USER_FIRST})
        EXPECT_FALSE(errorFrameOfEvent(id, payload, frame)) << std::hex << id;
}

TEST(ErrorFrameEvents, CountersCarryOverToLaterErrors) {
    ControllerView view;
    BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
    // This frame carries counters only and gives no event, as its row in the table shows. It is
    // sent for what it leaves in the view: 12 for transmit and 34 for receive.
    eventsOfErrorFrame(errorFrame(CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 12, 34}), 0, view, events);
    // The second frame has no CAN_ERR_CNT, so the Rx:34 Tx:12 expected below can only come from
    // the shared view.
    ASSERT_EQ(eventsOfErrorFrame(errorFrame(CAN_ERR_ACK, {}), 0, view, events), 1u);
    EXPECT_EQ(textOf(events[0]), "Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:34 Tx:12");
}

} // namespace
