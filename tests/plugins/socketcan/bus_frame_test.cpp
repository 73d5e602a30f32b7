// Records to kernel frames and back, for the three formats: identifier
// spaces, remote frames, codes 9 to 15 of classic frames, FD lengths and
// flags, and the records no frame can carry.
#include "bus_frame.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::socketcan;

// One row holds a record and what kernelFrameOf must make of it: the frame size that tells classic
// from FD, the kernel identifier with its flag bits, and the length in bytes, not as a code.
struct RoundTrip {
    const char *intent;
    FrameRecordX record;
    size_t size;
    canid_t kernelId;
    uint8_t kernelLen;
};

// Fills all 64 data bytes with 0xA0 to 0xDF whatever the length, so bytes past the payload are
// non-zero in the source and a copy that runs too far shows up.
FrameRecordX recordX(uint32_t id, uint8_t len, uint8_t flags) {
    FrameRecordX record{};
    record.id = id;
    record.len = len;
    record.flags = flags;
    for (int i = 0; i < 64; ++i)
        record.data[i] = static_cast<uint8_t>(0xA0 + i);
    return record;
}

// Lengths are codes in the record and bytes in the frame: a classic code 12 gives 8 bytes, while
// FD code 9 gives 12 and code 15 gives 64.
const RoundTrip CASES[] = {
    {"11-bit data", recordX(0x123, 3, 0), CAN_MTU, 0x123, 3},
    {"29-bit data", recordX(EXTENDED_ID_FLAG | 0x1ABCDEF, 8, 0), CAN_MTU, CAN_EFF_FLAG | 0x1ABCDEF,
     8},
    {"remote with code 5", recordX(0x7FF, REMOTE_FLAG | 5, 0), CAN_MTU, 0x7FF | CAN_RTR_FLAG, 5},
    {"classic code 12 carries 8 bytes", recordX(0x10, 12, 0), CAN_MTU, 0x10, 8},
    {"FD 64 bytes with BRS",
     recordX(0x55, 15, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH), CANFD_MTU, 0x55,
     64},
    {"FD 12 bytes with ESI, 29-bit",
     recordX(EXTENDED_ID_FLAG | 7, 9, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_ERROR_PASSIVE),
     CANFD_MTU, CAN_EFF_FLAG | 7, 12},
};

TEST(BusFrames, RecordsBecomeKernelFramesAndComeBackUnchanged) {
    for (const RoundTrip &c : CASES) {
        SCOPED_TRACE(c.intent);
        canfd_frame frame;
        size_t size = 0;
        ASSERT_EQ(kernelFrameOf(c.record, frame, size), QELVA_SUCCESS);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(frame.can_id, c.kernelId);
        EXPECT_EQ(frame.len, c.kernelLen);
        BusFrame held;
        busFrameOf(frame, size, 99, false, held);
        // Left uninitialised on purpose of the check below: storeRecord has to write every field
        // compared here, including the zeros after the payload.
        FrameRecordX back;
        storeRecord(held, back);
        EXPECT_EQ(back.id, c.record.id);
        EXPECT_EQ(back.len, c.record.len);
        EXPECT_EQ(back.flags, c.record.flags);
        EXPECT_EQ(back.timestampLow, 99u);
        // A remote frame has a length but no data, so code 5 compares 0 bytes and expects 64
        // zeros. Classic code 12 compares 8 bytes and expects zeros from index 8 on.
        size_t bytes = (c.record.len & REMOTE_FLAG) ? 0 : c.kernelLen;
        EXPECT_EQ(0, memcmp(back.data, c.record.data, bytes));
        for (size_t i = bytes; i < 64; ++i)
            EXPECT_EQ(back.data[i], 0) << i;
    }
}

TEST(BusFrames, ClassicRecordsKeepCodeAndFirstEightBytes) {
    // Code 10 is above the eight bytes a classic frame can hold. The code itself must survive the
    // trip although the frame's byte length is 8.
    FrameRecord record{0x321, 10, {}, {1, 2, 3, 4, 5, 6, 7, 8}};
    canfd_frame frame;
    size_t size;
    ASSERT_EQ(kernelFrameOf(record, frame, size), QELVA_SUCCESS);
    BusFrame held;
    busFrameOf(frame, size, 0, false, held);
    FrameRecordT back{};
    storeRecord(held, back);
    EXPECT_EQ(back.len, 10);
    EXPECT_EQ(0, memcmp(back.data, record.data, 8));
}

TEST(BusFrames, RecordsNoFrameCarriesAreRefused) {
    canfd_frame frame;
    size_t size;
    // An event identifier names no frame on the bus, so it has no kernel identifier to turn into.
    FrameRecord event{EVENT_CAN_ERROR, 8, {}, {}};
    EXPECT_EQ(kernelFrameOf(event, frame, size), QELVA_INVALID_PARAMETER);
    // CAN FD has no remote frames, so the remote flag and the extended length flag exclude each
    // other.
    FrameRecordX remoteFd = recordX(0x1, REMOTE_FLAG | 2, FRAMEX_FLAG_EXTENDED_LENGTH);
    EXPECT_EQ(kernelFrameOf(remoteFd, frame, size), QELVA_INVALID_PARAMETER);
}

} // namespace
