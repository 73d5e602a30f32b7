// canOpen end to end through the loopback plug-in: frames across handles of
// one net in the three record formats, the identifier filter, the receive
// timeout, the loss report, and a close that releases a blocked reader.
#include "plugin_registry.h"

#include "qelva.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace qelva::test;

constexpr uint32_t NET = 3;
constexpr uint32_t OTHER_NET = 4;
constexpr uint32_t REFUSED_NET = 5;
constexpr uint32_t NO_EXTENSION_NET = 6;
constexpr uint32_t SHORT_TIMEOUT = 30;
// Used where only an arriving frame or a close is meant to end the read.
constexpr uint32_t FOREVER = 0xFFFFFFFFu;

// Registers three plug-ins under separate nets and keeps a list of the handles opened through
// open(). A test that closes one of these itself must also take it off the list, or TearDown
// closes it again.
class Loopback : public ::testing::Test {
  protected:
    std::vector<QelvaHandle> opened;

    void SetUp() override {
        scanPlugins({plugin(LOOPBACK_FILE, "loopbackEntry", netBytes({NET, OTHER_NET})),
                     plugin(TEST_PLUGIN_A_FILE, "pathNotFoundEntry", netBytes({REFUSED_NET})),
                     plugin(TEST_PLUGIN_B_FILE, "noExtensionEntry", netBytes({NO_EXTENSION_NET}))});
        ASSERT_EQ(qelva::pluginCount(), 3);
    }
    void TearDown() override {
        // Handles are closed while the plug-in table still stands; the table and the registry are
        // cleared only afterwards.
        for (QelvaHandle handle : opened)
            canClose(handle);
        qelva::resetPluginTable();
        qelva::emu::forgetRegistry();
    }
    QelvaHandle open(uint32_t net = NET, uint32_t rxQueueSize = 64,
                     uint32_t rxTimeout = SHORT_TIMEOUT) {
        QelvaHandle handle = nullptr;
        // EXPECT is used because ASSERT needs a function returning void. After a failed open the
        // test goes on with whatever canOpen left in `handle`.
        EXPECT_EQ(canOpen(net, 0, 64, rxQueueSize, 0, rxTimeout, &handle), QELVA_SUCCESS);
        opened.push_back(handle);
        return handle;
    }
    // Opens a receiver that admits every 11-bit identifier.
    QelvaHandle openReceiver(uint32_t rxQueueSize = 64, uint32_t rxTimeout = SHORT_TIMEOUT) {
        QelvaHandle handle = open(NET, rxQueueSize, rxTimeout);
        // 0x800 identifiers starting at 0 cover 0 to 0x7FF. The call may write back how many it
        // took, so the count needs a variable.
        uint32_t count = 0x800;
        EXPECT_EQ(canIdRegionAdd(handle, 0, &count), QELVA_SUCCESS);
        return handle;
    }
};

// Data bytes count up from `first`, so frames with different starts can be told apart: 9 gives 9
// to 16.
FrameRecord frame(uint32_t id, uint8_t first = 0) {
    FrameRecord record{};
    record.id = id;
    record.len = 8;
    for (int i = 0; i < 8; ++i)
        record.data[i] = static_cast<uint8_t>(first + i);
    return record;
}

// Takes up to 16 frames without waiting and trims `into` to the count that came back. The count is
// used even when an error is expected, so a call that failed but left 16 there would show up in
// the caller's check against 0.
int32_t takeAll(QelvaHandle handle, std::vector<FrameRecord> &into, QelvaResult expected = 0) {
    into.assign(16, FrameRecord{});
    int32_t count = 16;
    EXPECT_EQ(canTake(handle, into.data(), &count), expected);
    into.resize(count);
    return count;
}

TEST_F(Loopback, AFrameSentOnOneHandleReachesTheOthersOfItsNetOnly) {
    // The sender gets the full filter too, so its empty queue at the end comes from not hearing
    // itself and not from a closed filter.
    QelvaHandle sender = openReceiver();
    QelvaHandle receiver = openReceiver();
    QelvaHandle second = openReceiver();
    QelvaHandle elsewhere = open(OTHER_NET);
    uint32_t all = 0x800;
    // With the same filter as the receivers, only the different net can explain why this handle
    // gets nothing.
    ASSERT_EQ(canIdRegionAdd(elsewhere, 0, &all), QELVA_SUCCESS);

    FrameRecord sent[2] = {frame(0x123, 1), frame(0x7FF, 9)};
    int32_t count = 2;
    ASSERT_EQ(canSend(sender, sent, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 2);

    std::vector<FrameRecord> got;
    for (QelvaHandle handle : {receiver, second}) {
        ASSERT_EQ(takeAll(handle, got), 2);
        EXPECT_EQ(got[0].id, 0x123u);
        EXPECT_EQ(std::memcmp(got[0].data, sent[0].data, 8), 0);
        EXPECT_EQ(got[1].id, 0x7FFu);
    }
    EXPECT_EQ(takeAll(sender, got), 0) << "a handle does not hear itself";
    EXPECT_EQ(takeAll(elsewhere, got), 0) << "another net hears nothing";
}

TEST_F(Loopback, TheThreeRecordFormatsMeetOnTheBus) {
    QelvaHandle sender = openReceiver();
    QelvaHandle receiver = openReceiver();
    // openReceiver() enables 11-bit identifiers only, so the extended one has to be added
    // separately.
    uint32_t extended = EXTENDED_ID_FLAG | 0x1ABCDEF;
    ASSERT_EQ(canIdAdd(receiver, extended), QELVA_SUCCESS);

    FrameRecordX wide{};
    wide.id = extended;
    // With the extended-length flag, 15 is a length code and not a byte count: all 64 data bytes
    // are filled here and compared on arrival.
    wide.len = 15;
    wide.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
    for (int i = 0; i < 64; ++i)
        wide.data[i] = static_cast<uint8_t>(i);
    int32_t count = 1;
    ASSERT_EQ(canSendX(sender, &wide, &count), QELVA_SUCCESS);
    FrameRecord classic = frame(0x42);
    ASSERT_EQ(canWrite(sender, &classic, &count, nullptr), QELVA_SUCCESS);

    // Frames come out in the order sent, so the wide one must be read first. The classic one is
    // then taken in the timestamped format, which shows that the reader's format need not match
    // the sender's.
    FrameRecordX gotX{};
    count = 1;
    ASSERT_EQ(canReadX(receiver, &gotX, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(gotX.id, extended);
    EXPECT_EQ(gotX.len, 15);
    EXPECT_EQ(gotX.flags, FRAMEX_FLAG_EXTENDED_LENGTH);
    EXPECT_EQ(std::memcmp(gotX.data, wide.data, 64), 0);

    FrameRecordT gotT{};
    count = 1;
    ASSERT_EQ(canTakeT(receiver, &gotT, &count), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(gotT.id, 0x42u);
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t stampT = (uint64_t)gotT.timestampHigh << 32 | gotT.timestampLow;
    uint64_t stampX = (uint64_t)gotX.timestampHigh << 32 | gotX.timestampLow;
    // Equal stamps are accepted, as two frames may fall on the same clock tick.
    EXPECT_GE(stampT, stampX) << "stamped in the order sent";
}

TEST_F(Loopback, TheFilterAdmitsWhatWasAddedAndNotWhatWasDeleted) {
    // Both handles come from open(), which adds no identifiers, so the receiver's filter starts
    // empty.
    QelvaHandle sender = open();
    QelvaHandle receiver = open();
    std::vector<FrameRecord> got;
    // An empty filter gives its own result code, unlike an open filter with no frames waiting,
    // which gives success and a count of 0.
    EXPECT_EQ(takeAll(receiver, got, QELVA_NO_ID_ENABLED), 0) << "nothing enabled yet";

    // 32 identifiers from 0x7F0 would run to 0x80F; the region is cut at 0x7FF, and the count
    // comes back as 16.
    uint32_t count = 32;
    ASSERT_EQ(canIdRegionAdd(receiver, 0x7F0, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 16u) << "the region ends with the 11-bit identifiers";
    // Removes 0x7F4 to 0x7F7 from the middle of the region, leaving a gap with enabled identifiers
    // on both sides.
    count = 4;
    ASSERT_EQ(canIdRegionDelete(receiver, 0x7F4, &count), QELVA_SUCCESS);
    ASSERT_EQ(canIdDelete(receiver, 0x7FF), QELVA_SUCCESS);
    ASSERT_EQ(canIdAdd(receiver, 0x100), QELVA_SUCCESS);

    // The identifiers sit on both sides of each edge: 0x7F3 and 0x7F4, 0x7F7 and 0x7F8, 0x7FE and
    // 0x7FF. The last one has the same low bits as the enabled 0x100 but is an extended
    // identifier, so it must not pass.
    const uint32_t ids[] = {0x100, 0x101, 0x7F0, 0x7F3, 0x7F4,
                            0x7F7, 0x7F8, 0x7FE, 0x7FF, EXTENDED_ID_FLAG | 0x100};
    for (uint32_t id : ids) {
        FrameRecord record = frame(id);
        int32_t one = 1;
        ASSERT_EQ(canSend(sender, &record, &one), QELVA_SUCCESS);
    }
    ASSERT_EQ(takeAll(receiver, got), 5);
    const uint32_t admitted[] = {0x100, 0x7F0, 0x7F3, 0x7F8, 0x7FE};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i].id, admitted[i]) << i;
}

TEST_F(Loopback, AReadWaitsForAFrameUpToItsTimeout) {
    QelvaHandle receiver = openReceiver(64, SHORT_TIMEOUT);
    FrameRecord record{};
    int32_t count = 1;
    EXPECT_EQ(canRead(receiver, &record, &count, nullptr), QELVA_RX_TIMEOUT);
    EXPECT_EQ(count, 0);
    // The count is both capacity and result; the timed-out read left 0 in it, so it is set again
    // before the next call.
    count = 1;
    EXPECT_EQ(canTake(receiver, &record, &count), QELVA_SUCCESS) << "take does not wait";
    EXPECT_EQ(count, 0);
}

TEST_F(Loopback, AReadReturnsWhenAFrameArrives) {
    QelvaHandle sender = open();
    QelvaHandle receiver = openReceiver(64, FOREVER);
    std::thread later([&] {
        // Gives the main thread time to block in canRead. If it is late, the frame is already
        // queued and the checks still hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FrameRecord record = frame(0x55);
        int32_t one = 1;
        canSend(sender, &record, &one);
    });
    FrameRecord got{};
    int32_t count = 1;
    EXPECT_EQ(canRead(receiver, &got, &count, nullptr), QELVA_SUCCESS);
    later.join();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got.id, 0x55u);
}

TEST_F(Loopback, AFullQueueDropsTheNewestAndTheLossIsReportedOnce) {
    QelvaHandle sender = open();
    // A queue of two frames: 1 and 2 fit, and 3 is dropped on arrival.
    QelvaHandle receiver = openReceiver(2);
    FrameRecord sent[3] = {frame(1), frame(2), frame(3)};
    int32_t count = 3;
    ASSERT_EQ(canSend(sender, sent, &count), QELVA_SUCCESS);

    // Status is asked before the first take, because that take uses up the loss report. Asking
    // does not clear it, as the take below still gets QELVA_MESSAGE_LOST.
    StatusRecord status{};
    ASSERT_EQ(canStatus(receiver, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.replyComposite, 1u) << "one frame dropped";
    EXPECT_EQ(status.replyWordA, 2u) << "two waiting";

    std::vector<FrameRecord> got;
    // The take that reports the loss delivers no frames; the two queued ones stay for the next
    // take.
    EXPECT_EQ(takeAll(receiver, got, QELVA_MESSAGE_LOST), 0);
    ASSERT_EQ(takeAll(receiver, got), 2) << "reported once, then the frames that fitted";
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_EQ(got[1].id, 2u);

    // The queue is empty again, so frame 3 now fits, and the read succeeds without a second loss
    // report.
    count = 1;
    ASSERT_EQ(canSend(sender, &sent[2], &count), QELVA_SUCCESS);
    FrameRecord one{};
    count = 1;
    EXPECT_EQ(canRead(receiver, &one, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(one.id, 3u);
}

TEST_F(Loopback, StatusCarriesThePluginsVersionAndTheLibrarysStamp) {
    QelvaHandle handle = open();
    StatusRecord status{};
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.driverVersion, 0x1000u);
    EXPECT_EQ(status.libraryVersion, LIBRARY_VERSION);
}

TEST_F(Loopback, OverlappedRequestsAreRefused) {
    QelvaHandle handle = openReceiver();
    FrameRecord record{};
    int32_t count = 1;
    // The record's address merely serves as a non-null pointer; the calls are expected to refuse
    // it without using it as an overlapped structure.
    auto *overlapped = reinterpret_cast<QelvaOverlapped *>(&record);
    EXPECT_EQ(canRead(handle, &record, &count, overlapped), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(canWrite(handle, &record, &count, overlapped), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(canGetOverlappedResult(handle, overlapped, &count, 1), QELVA_NOT_SUPPORTED);
}

TEST_F(Loopback, BaudrateIsKept) {
    QelvaHandle handle = open();
    uint32_t baudrate = 0;
    ASSERT_EQ(canGetBaudrate(handle, &baudrate), QELVA_SUCCESS);
    // Before a rate is set, the query succeeds and reports this marker instead of failing.
    EXPECT_EQ(baudrate, NO_BAUDRATE);
    ASSERT_EQ(canSetBaudrate(handle, 0x14), QELVA_SUCCESS);
    ASSERT_EQ(canGetBaudrate(handle, &baudrate), QELVA_SUCCESS);
    EXPECT_EQ(baudrate, 0x14u);
    EXPECT_EQ(canIoctl(handle, 1, &baudrate), QELVA_NOT_SUPPORTED);
}

TEST_F(Loopback, CanOpenReportsThePluginsRefusals) {
    QelvaHandle handle = nullptr;
    EXPECT_EQ(canOpen(REFUSED_NET, 0, 8, 8, 0, 0, &handle), QELVA_NET_NOT_FOUND) << "3 becomes 2";
    // A failed open overwrites the caller's handle, which was null before the call, with the
    // invalid value.
    EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
    EXPECT_EQ(canOpen(NO_EXTENSION_NET, 0, 8, 8, 0, 0, &handle), QELVA_INVALID_DRIVER);
    EXPECT_EQ(canOpen(200, 0, 8, 8, 0, 0, &handle), QELVA_NET_NOT_FOUND) << "no plug-in serves it";
    // The net itself is served, as other tests open it with smaller queues, so the receive queue
    // size of 70000 is what gets refused.
    EXPECT_EQ(canOpen(NET, 0, 8, 70000, 0, 0, &handle), QELVA_INVALID_PARAMETER)
        << "the loopback's own limit on queue sizes";
}

TEST_F(Loopback, ClosingAHandleReleasesItsBlockedReaderAtOnce) {
    QelvaHandle receiver = openReceiver(64, FOREVER);
    // A start value that stands for "not returned yet", so the main thread can see whether the
    // read has ended.
    std::atomic<QelvaResult> result{0xFFFFFFFFu};
    std::thread reader([&] {
        FrameRecord record{};
        int32_t count = 1;
        result = canRead(receiver, &record, &count, nullptr);
    });
    // Lets the reader get into its wait before the close. The wait has no timeout, so the close
    // has to wake it or the join below would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "still waiting";
    EXPECT_EQ(canClose(receiver), QELVA_SUCCESS);
    // The handle is closed already; left in the list, TearDown would close it a second time.
    opened.erase(std::find(opened.begin(), opened.end(), receiver));
    reader.join();
    EXPECT_EQ(result.load(), QELVA_HANDLE_FORCED_CLOSE);
    int32_t count = 1;
    FrameRecord record{};
    EXPECT_EQ(canTake(receiver, &record, &count), QELVA_INVALID_HANDLE);
}

TEST_F(Loopback, NoFrameIsLostWhileTheQueuesHaveRoom) {
    constexpr int SENDERS = 4;
    constexpr int FRAMES = 500;
    // The queue holds all 4 * 500 = 2000 frames, so none is dropped even if the senders finish
    // before the first read. The finite timeout turns a missing frame into a failed read instead
    // of an endless wait.
    QelvaHandle receiver = openReceiver(SENDERS * FRAMES, 1000);
    std::vector<QelvaHandle> senders;
    for (int i = 0; i < SENDERS; ++i)
        senders.push_back(open());
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
        // `s` is captured by value because the loop goes on changing it; `senders` is complete
        // before the first thread starts, so a reference is enough.
        threads.emplace_back([&, s] {
            for (int i = 0; i < FRAMES; ++i) {
                // The identifier names the sender and the first data bytes carry its sequence
                // number, which is what the receiver checks order by.
                FrameRecord record = frame(static_cast<uint32_t>(s));
                std::memcpy(record.data, &i, sizeof i);
                int32_t one = 1;
                canSend(senders[s], &record, &one);
            }
        });
    }
    // The next sequence number expected from each sender. Senders may interleave freely, so order
    // is checked within each one only.
    std::vector<int> next(SENDERS, 0);
    int received = 0;
    while (received < SENDERS * FRAMES) {
        FrameRecord batch[32];
        // Reset on each round, since the read replaces the capacity with the number of frames
        // delivered.
        int32_t count = 32;
        ASSERT_EQ(canRead(receiver, batch, &count, nullptr), QELVA_SUCCESS);
        for (int i = 0; i < count; ++i) {
            int sequence = 0;
            std::memcpy(&sequence, batch[i].data, sizeof sequence);
            ASSERT_EQ(sequence, next[batch[i].id]++) << "in order per sender";
        }
        received += count;
    }
    for (std::thread &thread : threads)
        thread.join();
    StatusRecord status{};
    ASSERT_EQ(canStatus(receiver, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.replyComposite, 0u);
}

// Handles join and leave the net while senders are busy on it: every frame
// reaches each receiver that stays open, in order, and no sender or closing
// handle trips over a port that left.
TEST_F(Loopback, HandlesComeAndGoWhileFramesFlow) {
    constexpr int SENDERS = 3;
    constexpr int FRAMES = 400;
    QelvaHandle receiver = openReceiver(SENDERS * FRAMES, 1000);
    std::vector<QelvaHandle> senders;
    for (int i = 0; i < SENDERS; ++i)
        senders.push_back(open());
    std::atomic<bool> sending{true};
    std::thread churn([&] {
        // Ends after 200 rounds or once the receiver has all its frames, whichever comes first. A
        // failed ASSERT in here leaves only this lambda.
        for (int round = 0; round < 200 && sending.load(); ++round) {
            QelvaHandle passing = nullptr;
            ASSERT_EQ(canOpen(NET, 0, 8, 8, 0, 0, &passing), QELVA_SUCCESS);
            // Opening the filter makes the passing handle a real target for the senders. Its queue
            // of 8 is not read, so it may overflow without affecting the receiver's count.
            uint32_t all = 0x800;
            canIdRegionAdd(passing, 0, &all);
            ASSERT_EQ(canClose(passing), QELVA_SUCCESS);
        }
    });
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
        threads.emplace_back([&, s] {
            // Each write carries four frames numbered i to i + 3, so 100 writes cover 0 to 399
            // without gaps.
            for (int i = 0; i < FRAMES; i += 4) {
                FrameRecord records[4];
                for (int k = 0; k < 4; ++k) {
                    records[k] = frame(static_cast<uint32_t>(s));
                    int sequence = i + k;
                    std::memcpy(records[k].data, &sequence, sizeof sequence);
                }
                int32_t count = 4;
                EXPECT_EQ(canWrite(senders[s], records, &count, nullptr), QELVA_SUCCESS);
            }
        });
    }
    std::vector<int> next(SENDERS, 0);
    int received = 0;
    while (received < SENDERS * FRAMES) {
        // Read in the timestamped format so that the stamps can be checked as well.
        FrameRecordT batch[32];
        int32_t count = 32;
        ASSERT_EQ(canReadT(receiver, batch, &count, nullptr), QELVA_SUCCESS);
        for (int i = 0; i < count; ++i) {
            int sequence = 0;
            std::memcpy(&sequence, batch[i].data, sizeof sequence);
            ASSERT_EQ(sequence, next[batch[i].id]++) << "in order per sender";
            // Joining the halves with OR accepts a stamp whose high or low word alone is zero.
            EXPECT_NE(batch[i].timestampLow | batch[i].timestampHigh, 0u) << "stamped";
        }
        received += count;
    }
    // Set once all 1200 frames are in, so the churn thread stops at its next round and the join
    // below does not wait for all 200.
    sending = false;
    for (std::thread &thread : threads)
        thread.join();
    churn.join();
}

} // namespace
