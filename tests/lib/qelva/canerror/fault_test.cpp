/*
 * Checks what the formatting calls do when a pointer they are given cannot be read or written.
 * SetUp clears the last error, and each bad call goes through expectAccessViolation, which checks
 * both the result and the stored code. Two tests use a buffer that ends at a guard page to see how
 * far the text got, and another looks at which image bytes changed.
 */
#include "event_support.h"
#include "frame_support.h"
#include "guard_page.h"
#include "os.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t ACCESS_VIOLATION = 0xC0000005;
// Address 16 is not null, so a plain null test would let it through, and it lies in the lowest
// page, which is normally unmapped.
char *const BAD_TEXT = reinterpret_cast<char *>(16);
const FrameRecord *const BAD_RECORD = reinterpret_cast<const FrameRecord *>(16);

// Each call runs under the guard: a fault gives 87 and the fault's code.
class FormatFaults : public ::testing::Test {
  protected:
    void SetUp() override { qelva::os::SetLastError(0); }
    void expectAccessViolation(QelvaResult result) {
        EXPECT_EQ(result, 87u);
        EXPECT_EQ(qelva::os::GetLastError(), ACCESS_VIOLATION);
        // Cleared so that a second call in the same test has to set the code itself to pass.
        qelva::os::SetLastError(0);
    }
};

TEST_F(FormatFaults, ErrorTextIntoUnwritableBuffer) {
    expectAccessViolation(canFormatError(0, 0, BAD_TEXT, 64));
    expectAccessViolation(canFormatError(0xE0000003, 1, BAD_TEXT, 64));
}

TEST_F(FormatFaults, ErrorTextKeepsWhatWasWrittenBeforeTheFault) {
    // Five bytes are writable although the call is told 64, so the sixth character faults and the
    // first five stay.
    char *buffer = bytesBeforeGuardPage(5);
    expectAccessViolation(canFormatError(0, 0, buffer, 64));
    EXPECT_EQ(std::string(buffer, 5), "No er");
}

TEST_F(FormatFaults, EventTextWithUnreadableRecordsOrUnwritableBuffer) {
    FrameRecord event = makeEvent(0x40000000, 8, {0, 0x80});
    EventFormatState state = makeState();
    char buffer[64];
    expectAccessViolation(canFormatEvent(BAD_RECORD, &state, buffer, sizeof buffer));
    expectAccessViolation(canFormatEvent(&event, &state, BAD_TEXT, 64));
    FrameRecord busLoad = busLoadEvent(1);
    expectAccessViolation(
        canFormatEvent(&busLoad, reinterpret_cast<EventFormatState *>(16), buffer, sizeof buffer));
}

TEST_F(FormatFaults, EventTextKeepsWhatWasWrittenBeforeTheFault) {
    char *buffer = bytesBeforeGuardPage(12);
    FrameRecord event = makeEvent(0x40000000, 8, {0, 0xC0, 3});
    EventFormatState state = makeState();
    expectAccessViolation(canFormatEvent(&event, &state, buffer, 64));
    EXPECT_EQ(std::string(buffer, 12), "Controller b");
}

TEST_F(FormatFaults, FrameImageWithMissingOrBadRecords) {
    FrameRecord frame = makeFrame(0x123, 2, {0xAA, 0x55});
    FrameBitImage image = filledImage(0xEE);
    expectAccessViolation(canFormatFrame(nullptr, &image, 0));
    expectAccessViolation(canFormatFrame(BAD_RECORD, &image, 0));
    expectAccessViolation(canFormatFrame(&frame, nullptr, 0));
    expectAccessViolation(canFormatFrame(&frame, reinterpret_cast<FrameBitImage *>(16), 0));
}

TEST_F(FormatFaults, UnreadableFrameLeavesTheClearedStreams) {
    FrameBitImage image = filledImage(0xEE);
    expectAccessViolation(canFormatFrame(nullptr, &image, 0));
    for (int index = 0; index < 20; ++index) {
        EXPECT_EQ(image.bitStream[index], 0) << index;
        EXPECT_EQ(image.stuffMask[index], 0) << index;
    }
    // Still the 0xEE fill: the streams are zeroed before the frame is read, while these two fields
    // are not yet written when the fault comes.
    EXPECT_EQ(image.bitCount, 0xEE);
    EXPECT_EQ(image.crc, 0xEEEE);
}

TEST_F(FormatFaults, SuccessLeavesTheLastErrorAlone) {
    // A nonzero start value tells an untouched error from one reset to 0.
    qelva::os::SetLastError(1234);
    char buffer[32];
    EXPECT_EQ(canFormatError(0, 0, buffer, sizeof buffer), 0u);
    FrameRecord frame = makeFrame(0x123, 2, {0xAA, 0x55});
    FrameBitImage image;
    EXPECT_EQ(canFormatFrame(&frame, &image, 0), 0u);
    EXPECT_EQ(qelva::os::GetLastError(), 1234u);
}

} // namespace
