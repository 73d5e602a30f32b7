// The kit's frame: what survives each record format, and the receive
// queue's loss report.
#include "frame.h"
#include "receive_queue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qelva::kit;

// Moves a full 64-byte record through the kit's frame and out into the three record formats,
// checking what each can hold, then reads data lengths from the length byte and flags. The last
// test fills a queue of two past its end to see which frames stay and how the loss is told. Each
// data byte is its index plus one, so a byte that is lost or moved shows up.
FrameRecordX fullRecordX() {
    FrameRecordX record{};
    record.id = EXTENDED_ID_FLAG | 0x1234567;
    record.len = 15;
    record.flags = FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH;
    record.timestampLow = 77;
    for (int i = 0; i < 64; ++i)
        record.data[i] = uint8_t(i + 1);
    return record;
}

TEST(KitFrame, RecordsKeepIdLengthAndDataAcrossFormats) {
    Frame frame = frameOf(fullRecordX());
    EXPECT_EQ(frame.timestamp, 0u); // a sender's timestamp does not travel
    EXPECT_EQ(frame.wireBits, 0u);  // nor a count of bits
    frame.timestamp = 0x100000002ull;
    FrameRecord classic;
    storeFrame(frame, classic);
    EXPECT_EQ(classic.id, frame.id);
    // The length code stays 15 although a classic record holds only 8 data bytes.
    EXPECT_EQ(classic.len, 15);
    EXPECT_EQ(0, std::memcmp(classic.data, frame.data, 8));
    FrameRecordT stamped;
    storeFrame(frame, stamped);
    // 0x100000002 has a different value in each 32-bit half, so swapped halves would show.
    EXPECT_EQ(stamped.timestampLow, 2u);
    EXPECT_EQ(stamped.timestampHigh, 1u);
    FrameRecordX back;
    storeFrame(frame, back);
    EXPECT_EQ(back.flags, fullRecordX().flags);
    EXPECT_EQ(0, std::memcmp(back.data, fullRecordX().data, 64));
    // Classic records carry no X flags and only 8 bytes.
    Frame fromClassic = frameOf(classic);
    EXPECT_EQ(fromClassic.flags, 0);
    // This byte was 9 in the full record; past the 8 classic bytes the frame must read zero.
    EXPECT_EQ(fromClassic.data[8], 0);
}

TEST(KitFrame, DataBytesOfEachLengthCode) {
    // Without the extended-length flag, codes above 8 still mean 8 bytes; with it, 9 means 12 and
    // 15 means 64. A remote request carries none in either case.
    struct Case {
        uint8_t len, flags;
        uint32_t bytes;
    } cases[] = {
        {8, 0, 8},
        {9, 0, 8},
        {15, 0, 8},
        {REMOTE_FLAG | 5, 0, 0},
        {9, FRAMEX_FLAG_EXTENDED_LENGTH, 12},
        {13, FRAMEX_FLAG_EXTENDED_LENGTH, 32},
        {15, FRAMEX_FLAG_EXTENDED_LENGTH, 64},
        {REMOTE_FLAG | 15, FRAMEX_FLAG_EXTENDED_LENGTH, 0},
    };
    for (const Case &c : cases) {
        Frame frame{};
        frame.len = c.len;
        frame.flags = c.flags;
        EXPECT_EQ(dataBytesOf(frame), c.bytes) << int(c.len) << " " << int(c.flags);
    }
}

TEST(KitReceiveQueue, DropsTheNewestWhenFullAndReportsTheLossOnce) {
    ReceiveQueue queue;
    queue.reset(2);
    Frame frame{};
    for (uint32_t id = 1; id <= 4; ++id) {
        frame.id = id;
        // The queue holds two, so identifiers 1 and 2 go in while 3 and 4 are refused and counted
        // as dropped.
        EXPECT_EQ(queue.push(frame), id <= 2) << id;
    }
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_TRUE(queue.takeLossReport());
    EXPECT_FALSE(queue.takeLossReport()); // once
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front().id, 1u); // the oldest frames are kept
    queue.pop();
    // With 1 taken out there is room again, and 5 queues up behind 2.
    frame.id = 5;
    EXPECT_TRUE(queue.push(frame)); // the ring wraps
    EXPECT_EQ(queue.front().id, 2u);
    queue.pop();
    EXPECT_EQ(queue.front().id, 5u);
}

} // namespace
