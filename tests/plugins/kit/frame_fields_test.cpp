// What the tool's texts read from a kit frame: kind, length code, carried
// bytes and FD flags digit for each kind of record the library hands over,
// and the error-frame mark that no record, 29-bit frame or event can carry.
#include "frame_fields.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::kit;

// Builds records as the library would hand them over, turns them into kit frames with
// receivedFrameOf and checks what the field readers make of them. The readers depend on each
// other's rules: whether a frame is an event or has the extended-length flag decides what its
// length byte and its other flags mean. Error frames come from errorFrameOf instead, and the tests
// check that the two sources cannot be confused. The last test covers the way back, from byte
// counts and flags digits to codes and flags.
FrameRecordX recordX(uint32_t id, uint8_t len, uint8_t flags) {
    FrameRecordX record{};
    record.id = id;
    record.len = len;
    record.flags = flags;
    return record;
}

TEST(KitFrameFields, EachKindOfRecordReadsAsTheToolShowsIt) {
    constexpr uint8_t FD = FRAMEX_FLAG_EXTENDED_LENGTH;
    constexpr uint8_t BRS = FRAMEX_FLAG_BITRATE_SWITCH;
    constexpr uint8_t ESI = FRAMEX_FLAG_ERROR_PASSIVE;
    // The columns after the record are the expected answers. Without the FD flag, code 0xC is
    // still shown as 0xC but carries 8 bytes; with it, code 9 carries 12. In digit the bit rate
    // switch counts 1 and error passive 2, so both together give 3.
    struct Case {
        const char *intent;
        FrameRecordX record;
        bool event, remote;
        uint8_t code, bytes, digit;
    } const CASES[] = {
        {"classic", recordX(0x123, 3, 0), false, false, 3, 3, 0},
        {"raw length code", recordX(0x123, 0xC, 0), false, false, 0xC, 8, 0},
        {"remote request", recordX(0x123, REMOTE_FLAG | 5, 0), false, true, 5, 0, 0},
        {"remote raw code", recordX(0x123, REMOTE_FLAG | 0xF, 0), false, true, 0xF, 0, 0},
        {"FD 12 bytes", recordX(0x123, 9, FD | BRS), false, false, 9, 12, 1},
        {"FD 64 bytes", recordX(0x123, 15, FD | BRS | ESI), false, false, 15, 64, 3},
        {"FD: no remote request", recordX(0x123, REMOTE_FLAG | 1, FD | ESI), false, false, 1, 1, 2},
        {"classic: FD flags mean nothing", recordX(0x123, 2, BRS | ESI), false, false, 2, 2, 0},
        {"event: its byte count", recordX(EVENT_ID_FIRST + 2, 4, 0), true, false, 4, 4, 0},
        {"event: at most 8 bytes", recordX(EVENT_ID_FIRST, 0x1A, 0), true, false, 8, 8, 0},
        {"driver bits beyond the flags", recordX(EXTENDED_ID_FLAG | 4, 8, 0xF8), false, false, 8, 8,
         0},
    };
    for (const Case &c : CASES) {
        Frame frame = receivedFrameOf(c.record);
        EXPECT_EQ(isEvent(frame), c.event) << c.intent;
        // Holds for the record with flags 0xF8 too, whose extra bits come from the driver.
        EXPECT_FALSE(isErrorFrame(frame)) << c.intent;
        EXPECT_EQ(isRemote(frame), c.remote) << c.intent;
        EXPECT_EQ(lengthCodeOf(frame), c.code) << c.intent;
        EXPECT_EQ(carriedBytesOf(frame), c.bytes) << c.intent;
        EXPECT_EQ(fdDigitOf(frame), c.digit) << c.intent;
    }
}

// 20000004 is both the 29-bit identifier 4 (EXTENDED_ID_FLAG is bit 29) and
// an error frame's can_id: only the mark tells them apart.
TEST(KitFrameFields, AnErrorFrameKeepsItsCanIdAndNoFrameReadsAsOne) {
    const uint8_t data[8] = {0, 4, 0, 0, 0, 0, 0, 0};
    // The length given is 12, but an error frame carries at most 8 bytes, so carriedBytesOf
    // answers 8 below.
    Frame error = errorFrameOf(0x20000004, data, 12);
    EXPECT_TRUE(isErrorFrame(error));
    EXPECT_EQ(error.id, 0x20000004u);
    EXPECT_FALSE(isEvent(error));
    EXPECT_FALSE(isRemote(error));
    EXPECT_EQ(carriedBytesOf(error), 8);
    EXPECT_EQ(error.data[1], 4);

    Frame frame = receivedFrameOf(recordX(EXTENDED_ID_FLAG | 4, 8, 0));
    EXPECT_EQ(frame.id, error.id);
    EXPECT_FALSE(isErrorFrame(frame));
    // Even with every flag bit set, a record cannot bring the error-frame mark in.
    EXPECT_FALSE(isErrorFrame(receivedFrameOf(recordX(EXTENDED_ID_FLAG | 4, 8, 0xFF))));
}

TEST(KitFrameFields, FdLengthsAndFlagsDigit) {
    // Indexed by byte count: the smallest code that holds that many bytes. FD lengths rise in
    // steps past 8, so 9 to 12 bytes all need code 9, and 13 bytes need code 10.
    const uint8_t codes[65] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  9,  9,  9,  10, 10, 10, 10,
                               11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 14,
                               14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 15,
                               15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
    for (size_t bytes = 0; bytes <= 64; ++bytes)
        EXPECT_EQ(fdCodeFor(bytes), codes[bytes]) << bytes;
    // More than 64 bytes is held at the highest code.
    EXPECT_EQ(fdCodeFor(65), 15);
    for (uint8_t digit = 0; digit < 16; ++digit) {
        Frame frame{};
        frame.flags = fdFlagsOfDigit(digit);
        // The digit's two low bits carry the flags and the higher ones are dropped, so 7 reads
        // back as 3. Extended length is set whatever the digit, even for 0.
        EXPECT_TRUE(isExtendedLength(frame)) << int(digit);
        EXPECT_EQ(fdDigitOf(frame), digit & 3) << int(digit);
    }
}

} // namespace
