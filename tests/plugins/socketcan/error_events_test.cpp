// Every class of the kernel's error frames as the library's events: one row
// per class, with the events it must give, their texts through
// canFormatEvent, and the error frame each event turns back into.
#include "error_events.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace qelva::socketcan;

// Builds a kernel error frame from its class bits and leading data bytes. Bytes not listed stay
// zero, and the list may hold at most eight. The length is CAN_ERR_DLC even for an empty list, as
// the kernel's error frames have a fixed length.
can_frame errorFrame(canid_t classes, std::initializer_list<uint8_t> data) {
    can_frame frame{};
    frame.can_id = CAN_ERR_FLAG | classes;
    frame.len = CAN_ERR_DLC;
    size_t i = 0;
    for (uint8_t byte : data)
        frame.data[i++] = byte;
    return frame;
}

// Copies the event into a FrameRecord, the type canFormatEvent takes, with the eight bytes that
// fit there. The format state is new for each call, so the text depends on this event alone.
std::string textOf(const BusFrame &event) {
    FrameRecord record{};
    record.id = event.id;
    record.len = event.len;
    std::copy(event.data, event.data + 8, record.data);
    EventFormatState state{};
    char text[128];
    EXPECT_EQ(canFormatEvent(&record, &state, text, sizeof text), QELVA_SUCCESS);
    return text;
}

// An empty list of texts means that the frame must give no event; two texts mean two events in
// that order.
struct ErrorClassCase {
    const char *intent;
    can_frame frame;
    std::vector<std::string> texts; // the events, in order
};

// Controller bits are in data[1], the protocol error type in data[2], its location in data[3], and
// the transmit and receive counters in data[6] and data[7]. So the bytes 7, 9 at the end of the
// stuff error row must read as "Rx:9 Tx:7", in the opposite order.
const ErrorClassCase CASES[] = {
    {"bus-off", errorFrame(CAN_ERR_BUSOFF, {}), {"Controller bus-off"}},
    {"error passive (receive), counters beside",
     errorFrame(CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_RX_PASSIVE, 0, 0, 0, 0, 5, 130}),
     {"Controller error passive"}},
    {"error passive (transmit)",
     errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE}),
     {"Controller error passive"}},
    {"warning", errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_WARNING}), {"Controller warn"}},
    {"back to error active", errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_ACTIVE}), {"Controller ok"}},
    {"restarted", errorFrame(CAN_ERR_RESTARTED, {}), {"Controller ok"}},
    {"a receive overflow alone: state unknown, one overrun",
     errorFrame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_OVERFLOW}),
     {"Controller unknown state; Overruns: Ctrl 1, FIFO 0"}},
    {"bus-off with DMA stalls and FIFO overruns (a frame qelva writes)",
     errorFrame(CAN_ERR_BUSOFF | CAN_ERR_CRTL | CAN_ERR_BUSERROR, {0, 0x01, 3, 0, 0, 1, 0, 0}),
     {"Controller bus-off; DMA stalls 3; Overruns: Ctrl 0, FIFO 1"}},
    {"a bus error beside a state change belongs to the change",
     errorFrame(CAN_ERR_CRTL | CAN_ERR_BUSERROR, {0, CAN_ERR_CRTL_RX_WARNING}),
     {"Controller warn"}},
    {"stuff error on receive in the data field, with counters",
     errorFrame(CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT,
                {0, 0, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_DATA, 0, 0, 7, 9}),
     {"Stuff Error (Rx) @ Data Field, ErrorCnt Rx:9 Tx:7"}},
    {"stuff error on transmit at start of frame (a frame qelva writes)",
     errorFrame(CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, 0x84, 0x03, 0, 0, 8, 0}),
     {"Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:8"}},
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
    {"missing acknowledge",
     errorFrame(CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 1, 0}),
     {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:0 Tx:1"}},
    {"a bus error alone",
     errorFrame(CAN_ERR_BUSERROR, {}),
     {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:0 Tx:0"}},
    {"missing acknowledge told as a protocol error too: one event",
     errorFrame(CAN_ERR_ACK | CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ACK}),
     {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:0 Tx:0"}},
    {"error and the state it led to, in that order",
     errorFrame(
         CAN_ERR_PROT | CAN_ERR_CRTL | CAN_ERR_CNT,
         {0, CAN_ERR_CRTL_RX_WARNING, CAN_ERR_PROT_BIT, CAN_ERR_PROT_LOC_ACK_DEL, 0, 0, 0, 97}),
     {"Bit Error (Rx) @ Acknowlege Delimiter, ErrorCnt Rx:97 Tx:0", "Controller warn"}},
    {"arbitration lost: no event means it", errorFrame(CAN_ERR_LOSTARB, {9}), {}},
    {"transceiver status: no event",
     errorFrame(CAN_ERR_TRX, {0, 0, 0, 0, CAN_ERR_TRX_CANH_NO_WIRE}),
     {}},
    {"transmit timeout: no event", errorFrame(CAN_ERR_TX_TIMEOUT, {}), {}},
    {"counters alone: no event", errorFrame(CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 1, 2}), {}},
};

TEST(ErrorFrameEvents, EveryClassGivesItsEventsAndTheirTexts) {
    for (const ErrorClassCase &c : CASES) {
        SCOPED_TRACE(c.intent);
        // A new view for each row, so that nothing one frame leaves in it can change the events of
        // the next.
        ControllerView view;
        BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
        size_t n = eventsOfErrorFrame(c.frame, 1234, view, events);
        // Must be fatal: the loop below indexes both arrays by n, and a surplus event would read
        // past the end of c.texts.
        ASSERT_EQ(n, c.texts.size());
        for (size_t i = 0; i < n; ++i) {
            // Events of one frame share its time; the order in the array is what tells the error
            // from the state change it led to.
            EXPECT_EQ(events[i].timestamp, 1234u);
            EXPECT_EQ(textOf(events[i]), c.texts[i]);
        }
    }
}

// Goes frame to events, each event to a frame of its own, and that frame to an event again. The
// second frame may differ from the first, since several kernel frames can mean one event: both the
// receive and the transmit passive bit give "Controller error passive". What must hold is the
// event.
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
            // The replay starts from a fresh view, so the rebuilt frame has to carry the whole
            // meaning by itself.
            ControllerView again;
            BusFrame replay[MAX_EVENTS_PER_ERROR_FRAME];
            // Exactly one, also for rows whose frame gave two events: a bit error with a warning
            // becomes two frames here, each with a single event.
            ASSERT_EQ(eventsOfErrorFrame(back, 0, again, replay), 1u);
            EXPECT_EQ(textOf(replay[0]), c.texts[i]);
            // Compares the bytes as well as the text, because a byte that the text does not show
            // could be lost without changing it.
            EXPECT_EQ(std::vector<uint8_t>(replay[0].data, replay[0].data + 8),
                      std::vector<uint8_t>(events[i].data, events[i].data + 8))
                << "the whole payload back";
        }
    }
}

TEST(ErrorFrameEvents, EventsWithoutAnErrorFrameAreRefused) {
    uint8_t payload[8] = {};
    can_frame frame;
    // These identifiers are events of the library too, but none describes a controller state or a
    // bus error, so the conversion must return false.
    for (uint32_t id : {EVENT_BITRATE, EVENT_BUSLOAD, EVENT_USER_FIRST})
        EXPECT_FALSE(errorFrameOfEvent(id, payload, frame)) << std::hex << id;
}

// The frames docs/error-frames.md gives as examples, written from events.
TEST(ErrorFrameEvents, EventsAreWrittenAsTheSharedDefinitionSays) {
    // Each row gives an event and the exact frame expected for it. In the first, 0x20000088 is
    // CAN_ERR_FLAG with CAN_ERR_PROT (0x08) and CAN_ERR_BUSERROR (0x80), and data[2] 0x84 is the
    // stuff bit 0x04 with the transmit bit 0x80. The payload's counter 8 moves from byte 3 to
    // data[6]. State byte 0x40 becomes both warning bits, 0x04 | 0x08 = 0x0C, and 0x80 both
    // passive bits, 0x10 | 0x20 = 0x30. Bus-off is told by its class bit, so its data can be
    // empty.
    struct {
        uint32_t id;
        uint8_t payload[8];
        canid_t canId;
        uint8_t data[8];
    } const cases[] = {
        {EVENT_CAN_ERROR, {0, 0x83, 0, 8}, 0x20000088, {0, 0, 0x84, 0x03, 0, 0, 0x08, 0}},
        {EVENT_CONTROLLER_STATE, {0, 0xC0, 3, 0, 0, 1}, 0x200000C4, {0, 0x01, 3, 0, 0, 1, 0, 0}},
        {EVENT_CONTROLLER_STATE, {0, 0x00}, 0x20000084, {0, 0x40}},
        {EVENT_CONTROLLER_STATE, {0, 0x40}, 0x20000084, {0, 0x0C}},
        {EVENT_CONTROLLER_STATE, {0, 0x80}, 0x20000084, {0, 0x30}},
        {EVENT_CONTROLLER_STATE, {0, 0xC0}, 0x200000C0, {}},
        {EVENT_CONTROLLER_STATE, {0, 0x41}, 0x20000084, {0x41, 0}},
    };
    for (const auto &c : cases) {
        can_frame frame;
        ASSERT_TRUE(errorFrameOfEvent(c.id, c.payload, frame));
        EXPECT_EQ(frame.can_id, c.canId) << std::hex << c.canId;
        // The length stays 8 even where the expected data is all zeros.
        EXPECT_EQ(frame.len, 8);
        EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + 8),
                  std::vector<uint8_t>(c.data, c.data + 8))
            << std::hex << c.canId;
        // Reads the frame back to show that both directions agree on the format; the exact bytes
        // above would not catch a reader that understands them differently.
        ControllerView view;
        BusFrame back[MAX_EVENTS_PER_ERROR_FRAME];
        ASSERT_EQ(eventsOfErrorFrame(frame, 0, view, back), 1u);
        EXPECT_EQ(std::vector<uint8_t>(back[0].data, back[0].data + 8),
                  std::vector<uint8_t>(c.payload, c.payload + 8))
            << "read back as written";
    }
}

} // namespace
