// Under Wine: the shipped qelva.dll, configured by the real registry, with
// the remote plug-in reaching the gateway that runs on Linux (127.0.0.1).
// Nets 0 and 1 both lead to the gateway's bus qelva0; net 2 to a port where
// nobody listens.
#include "qelva.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Opens a net with a receive timeout of 2000 ms and admits both identifier spaces: 0x800
// identifiers from 0 for the 11-bit space, 0x20000000 from EXTENDED_ID_FLAG for the 29-bit one.
// The region calls take the count by pointer, so it is set anew before the second. Failures are
// recorded with EXPECT, so the caller gets the handle even after a failed open.
QelvaHandle openNet(uint32_t net) {
    QelvaHandle handle = nullptr;
    EXPECT_EQ(canOpen(net, 0, 64, 256, 0, 2000, &handle), QELVA_SUCCESS) << net;
    uint32_t count = 0x800;
    EXPECT_EQ(canIdRegionAdd(handle, 0, &count), QELVA_SUCCESS);
    count = 0x20000000;
    EXPECT_EQ(canIdRegionAdd(handle, EXTENDED_ID_FLAG, &count), QELVA_SUCCESS);
    return handle;
}

// Each direction mixes record types, FrameRecord to FrameRecordT and then FrameRecordX to
// FrameRecord, so conversion between the formats is covered as well as transport.
TEST(WineRemote, FramesCrossTheLinuxGatewayInEveryFormat) {
    QelvaHandle a = openNet(0);
    QelvaHandle b = openNet(1);
    FrameRecord classic{};
    classic.id = 0x123;
    classic.len = 2;
    classic.data[0] = 0xAA;
    classic.data[1] = 0x55;
    int32_t count = 1;
    ASSERT_EQ(canSend(a, &classic, &count), QELVA_SUCCESS);
    FrameRecordT timed{};
    count = 1;
    ASSERT_EQ(canReadT(b, &timed, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(timed.id, 0x123u);
    EXPECT_EQ(timed.len, 2);
    EXPECT_EQ(timed.data[1], 0x55);
    // The halves are joined because either one alone may rightly be zero.
    EXPECT_NE(timed.timestampLow | timed.timestampHigh, 0u);

    FrameRecordX extended{};
    extended.id = EXTENDED_ID_FLAG | 0x1ABCDEF0;
    extended.len = 8;
    for (int i = 0; i < 8; ++i)
        extended.data[i] = static_cast<uint8_t>(i);
    count = 1;
    ASSERT_EQ(canWriteX(b, &extended, &count, nullptr), QELVA_SUCCESS);
    FrameRecord received{};
    count = 1;
    ASSERT_EQ(canRead(a, &received, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(received.id, extended.id);
    EXPECT_EQ(std::memcmp(received.data, extended.data, 8), 0);

    StatusRecord status{};
    // Polls for at most 200 times 10 ms, about two seconds, because the writes may still be in
    // flight when the first status is read.
    for (int attempt = 0; attempt < 200; ++attempt) {
        ASSERT_EQ(canStatus(b, &status), QELVA_SUCCESS);
        if (status.replyWordB == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status.replyBytes[0], 1); // connected
    EXPECT_EQ(status.replyWordB, 0);    // nothing in flight
    EXPECT_EQ(status.libraryVersion, LIBRARY_VERSION);
    EXPECT_EQ(canClose(a), QELVA_SUCCESS);
    EXPECT_EQ(canClose(b), QELVA_SUCCESS);
}

TEST(WineRemote, AGatewayThatIsNotThereIsReported) {
    QelvaHandle handle = nullptr;
    EXPECT_EQ(canOpen(2, 0, 64, 64, 0, 100, &handle), QELVA_SOCK_HOST_NOT_FOUND);
    // A failed open must also overwrite the caller's handle, which started as nullptr.
    EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
}

} // namespace
