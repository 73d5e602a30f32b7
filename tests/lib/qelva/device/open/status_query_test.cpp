// The status query's conversion of the driver's 40-byte reply into the
// caller's 28-byte record.
#include "device_fixture.h"

#include <cstring>

namespace qelva::test {
namespace {

using StatusQuery = DeviceTest;

// Gives the fields different values so that a swapped or shifted copy shows. In the byte array
// indexes 0, 3, 6, 9 and 12 are zero, which would expose a copy that stops at the first zero byte.
DriverStatusReply distinctReply() {
    DriverStatusReply reply{};
    reply.request0 = 0x11111111;
    reply.request4 = 0x22222222;
    reply.driverVersion = 0x2104;
    reply.replyWordB = 0xBBBB;
    reply.replyWordA = 0xAAAA;
    reply.compositeLow = 0x1234;
    for (int i = 0; i < 14; ++i)
        reply.replyBytes[i] = uint8_t(i % 3 == 0 ? 0 : 0xC0 + i); // zero bytes included
    reply.replyWordC = 0xCCCC;
    reply.compositeHigh = 0xAB;
    std::memset(reply.tail, 0xEE, sizeof reply.tail);
    return reply;
}

TEST_F(StatusQuery, ConvertsTheReplyFieldByField) {
    QelvaHandle handle = openOrFail();
    DriverStatusReply reply = distinctReply();
    driver->next(statusCode).replyRecord(reply);
    StatusRecord status;
    // Fills the record with a pattern, so a field the conversion skips keeps 0x5A5A and fails its
    // check.
    std::memset(&status, 0x5A, sizeof status);
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.replyWordA, 0xAAAA) << "reply offset 12";
    EXPECT_EQ(status.replyWordB, 0xBBBB) << "reply offset 10";
    EXPECT_EQ(status.driverVersion, 0x2104) << "reply offset 8";
    // This value is not in the reply; the library supplies it.
    EXPECT_EQ(status.libraryVersion, 0x5009);
    // compositeHigh, 0xAB, goes to the top byte and compositeLow, 0x1234, to the low half, giving
    // 0xAB001234.
    EXPECT_EQ(status.replyComposite, 0xAB001234u) << "bits 16 to 23 are zero";
    EXPECT_EQ(std::memcmp(status.replyBytes, reply.replyBytes, 14), 0);
    EXPECT_EQ(status.replyWordC, 0xCCCC);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(StatusQuery, AFailedRequestLeavesTheRecordButTheLibraryVersion) {
    QelvaHandle handle = openOrFail();
    driver->next(statusCode).fail(0xE000000F);
    StatusRecord status;
    std::memset(&status, 0x5A, sizeof status);
    EXPECT_EQ(canStatus(handle, &status), 0xE000000Fu);
    StatusRecord expected;
    std::memset(&expected, 0x5A, sizeof expected);
    // The library version is written whatever the driver answers, so it is the one change allowed
    // in the pattern.
    expected.libraryVersion = 0x5009;
    EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(StatusQuery, ASuccessfulEmptyReplyGivesZeroInEveryConvertedField) {
    QelvaHandle handle = openOrFail();
    driver->next(statusCode).reply({});
    StatusRecord status;
    std::memset(&status, 0x5A, sizeof status);
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
    // Zeros are expected where the failed request kept 0x5A: a reply that succeeds with no bytes
    // is still converted, as if it were all zero.
    StatusRecord expected{};
    expected.libraryVersion = 0x5009;
    EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

} // namespace
} // namespace qelva::test
