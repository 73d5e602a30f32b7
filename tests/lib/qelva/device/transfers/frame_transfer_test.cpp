// Take, read, send and write in the three record formats on the thread's own
// context: what reaches the driver, the count written back, the busy rule of
// sending, and the case where no context can be made.
#include "transfer_fixture.h"
#include "transfer_table.h"

#include <thread>

namespace qelva::test {
namespace {

// Each instance takes one row of the transfer table, so every test written with TEST_P below runs
// for all twelve transfers. The expectations are derived from the row's family and record size
// instead of being repeated for each format.
class FrameTransferTest : public DeviceHandleTest, public ::testing::WithParamInterface<Transfer> {
  protected:
    const Transfer &transfer() const { return GetParam(); }
    uint32_t size() const { return transfer().recordSize; }
    // Calls the row's function through the table's common signature on the fixture's handle. With
    // the default null record, read and write fall back to the thread's own context; for take and
    // send the argument makes no difference.
    QelvaResult run(Bytes &buffer, int32_t *count, QelvaOverlapped *record = nullptr) {
        return transfer().call(handle, buffer.data(), count, record);
    }
};

// GoogleTest needs parameter names that are unique within a suite and hold only letters, digits
// and underscores; table names such as takeT meet that.
std::string transferName(const ::testing::TestParamInfo<Transfer> &info) {
    return info.param.name;
}

TEST_P(FrameTransferTest, HandsTheCallersRecordsToTheDriverInTheirDirection) {
    Bytes buffer = pattern(4 * size(), 0x10);
    const Bytes before = buffer;
    const Bytes reply = pattern(3 * size(), 0x80);
    // Three records are returned for a request of four, so a count that was merely left alone
    // would fail the check. For a 16-byte record that is 48 bytes out of 64.
    driver->next(transfer().controlCode).reply(reply).count(3 * size());
    int32_t count = 4;

    EXPECT_EQ(run(buffer, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 3);

    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    ASSERT_EQ(seen.size(), 1u);
    const qelva::sim::RecordedRequest &request = seen[0];
    EXPECT_EQ(request.controlCode, transfer().controlCode);
    // The input is compared with the copy made before the call, because a take overwrites the
    // buffer with the reply.
    EXPECT_EQ(request.input, sendsRecords(transfer().family) ? before : Bytes{});
    EXPECT_EQ(request.outputLength, receivesRecords(transfer().family) ? 4 * size() : 0u);
    EXPECT_NE(request.overlapped, nullptr);
    EXPECT_EQ(request.overlapped, threadContext()) << "on the thread's own context";
    if (receivesRecords(transfer().family)) {
        Bytes expected = reply;
        // The fourth record was not part of the reply and must keep the caller's bytes: with
        // 16-byte records, bytes 48 to 63 come from the copy.
        expected.insert(expected.end(), before.begin() + 3 * size(), before.end());
        EXPECT_EQ(buffer, expected) << "the driver's records in the caller's buffer";
    } else {
        EXPECT_EQ(buffer, before) << "records sent are only read";
    }
}

TEST_P(FrameTransferTest, CountsWholeRecordsOfTheBytesReturned) {
    struct Case {
        uint32_t bytes;
        int32_t records;
    };
    // The count is the byte count divided by the record size, rounded down. With 24-byte records,
    // 72 bytes give 3, 64 and 71 give 2, 96 give 4 and 23 give 0. The last case succeeds for send
    // and write too: the busy result depends on no bytes having moved, not on a record count of
    // zero.
    const Case cases[] = {
        {3 * size(), 3},     {3 * size() - 8, 2}, // a part of a record is dropped
        {3 * size() - 1, 2}, {4 * size(), 4},
        {size() - 1, 0}, // bytes moved, but not one whole record
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes buffer = pattern(4 * size(), 0x22);
        driver->next(transfer().controlCode).count(c.bytes);
        int32_t count = 4;
        EXPECT_EQ(run(buffer, &count), QELVA_SUCCESS);
        EXPECT_EQ(count, c.records);
    }
}

TEST_P(FrameTransferTest, ACountOfZeroSendsARequestWithZeroLengths) {
    Bytes buffer = pattern(size(), 0x33);
    int32_t count = 0;
    QelvaResult result = run(buffer, &count);
    // An empty request is still sent, and the busy rule applies to it as well: a send or write of
    // zero records moves nothing and so reports busy, while take and read succeed.
    EXPECT_EQ(result, busyWhenNothingMoved(transfer().family) ? QELVA_CONTR_BUSY : QELVA_SUCCESS);
    EXPECT_EQ(count, 0);
    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].controlCode, transfer().controlCode);
    EXPECT_TRUE(seen[0].input.empty());
    EXPECT_EQ(seen[0].outputLength, 0u);
}

TEST_P(FrameTransferTest, AFailureKeepsTheRecordsThePlatformReported) {
    Bytes buffer = pattern(4 * size(), 0x44);
    // A failure and a byte count can arrive together. The error must come through unchanged, and
    // the bytes moved before it must still be reported as two records.
    driver->next(transfer().controlCode).fail(QELVA_TX_TIMEOUT).count(2 * size());
    int32_t count = 4;
    EXPECT_EQ(run(buffer, &count), QELVA_TX_TIMEOUT);
    EXPECT_EQ(count, 2);

    // With no byte count scripted, the caller's 4 must be replaced by 0. For send and write this
    // also shows that the driver's error takes precedence over the busy result.
    driver->next(transfer().controlCode).fail(QELVA_RX_TIMEOUT);
    count = 4;
    EXPECT_EQ(run(buffer, &count), QELVA_RX_TIMEOUT);
    EXPECT_EQ(count, 0);
}

TEST_P(FrameTransferTest, APendingRequestOnTheContextIsWaitedFor) {
    Bytes buffer = pattern(2 * size(), 0x55);
    driver->next(transfer().controlCode).pend().count(2 * size());
    int32_t count = 2;
    QelvaResult result = QELVA_UNKNOWN;
    // The call blocks until its request completes, so it needs a thread of its own while this one
    // plays the driver. The result and count are read only after the join.
    std::thread caller([&] { result = run(buffer, &count); });
    // The release must come after the caller has begun to wait, or the test would not show that a
    // pending request is waited for.
    ASSERT_TRUE(driver->waitForWaiting(1));
    EXPECT_EQ(driver->release(), 1u);
    caller.join();
    EXPECT_EQ(result, QELVA_SUCCESS);
    EXPECT_EQ(count, 2) << "the byte count of the completion";
}

TEST_P(FrameTransferTest, LeavesTheCountAloneWhenNoContextCanBeMade) {
    struct Failure {
        qelva::emu::Call call;
        qelva::os::DWORD error;
    };
    const Failure failures[] = {
        {qelva::emu::Call::LocalAlloc, qelva::os::ERROR_NOT_ENOUGH_MEMORY},
        {qelva::emu::Call::CreateEventA, qelva::os::ERROR_NO_SYSTEM_RESOURCES},
        {qelva::emu::Call::TlsSetValue, qelva::os::ERROR_INVALID_PARAMETER},
        {qelva::emu::Call::LocalAlloc,
         qelva::os::ERROR_BAD_COMMAND}, // the platform's code, untranslated
    };
    // Taken before the first thread starts. Each round joins its thread, so the totals must return
    // to these same values every time.
    long localBefore = qelva::emu::liveLocalAllocations();
    long objectsBefore = qelva::emu::liveKernelObjects();
    for (const Failure &failure : failures) {
        SCOPED_TRACE(qelva::emu::callName(failure.call));
        // Each failure needs a new thread, which starts without a context and must create one for
        // its first transfer. The test's own thread already got one from the open in the fixture's
        // setup and would never reach the failing call.
        std::thread fresh([&] {
            Bytes buffer = pattern(3 * size(), 0x66);
            qelva::emu::failCall(failure.call, failure.error, 0, 1);
            int32_t count = 3;
            EXPECT_EQ(run(buffer, &count), failure.error);
            EXPECT_EQ(count, 3) << "count untouched";
            EXPECT_TRUE(driver->requests().empty()) << "nothing sent";
            EXPECT_EQ(threadContext(), nullptr);

            // The count still holds 3 from the failed call, so the retry asks for three records
            // and is answered with one. The faults are not cleared in between: the injected
            // failure applies to a single call.
            driver->next(transfer().controlCode).count(size());
            EXPECT_EQ(run(buffer, &count), QELVA_SUCCESS) << "the next request tries again";
            EXPECT_EQ(count, 1);
            EXPECT_NE(threadContext(), nullptr);
        });
        // The context is released as the thread ends, so the allocation and object totals can be
        // compared only after the join.
        fresh.join();
        // The retry left a request in the log, and the next round expects an empty log after its
        // failed call.
        driver->clearRequests();
        EXPECT_EQ(qelva::emu::liveLocalAllocations(), localBefore) << "released at thread exit";
        EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FrameTransferTest, ::testing::ValuesIn(allTransfers),
                         transferName);

// A separate suite name allows an instantiation with only the sending transfers, since the busy
// result does not apply to take and read.
class PartialSendTest : public FrameTransferTest {};

TEST_P(PartialSendTest, ReportsTheRecordsTheDriverAccepted) {
    Bytes buffer = pattern(5 * size(), 0x77);
    // Accepting three of five records is a success with a smaller count, and the caller has to
    // notice the difference. Only a send of which nothing was accepted turns into busy, as the
    // second half shows.
    driver->next(transfer().controlCode).count(3 * size());
    int32_t count = 5;
    EXPECT_EQ(run(buffer, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 3);

    driver->next(transfer().controlCode).count(0);
    count = 5;
    EXPECT_EQ(run(buffer, &count), QELVA_CONTR_BUSY) << "none accepted";
    EXPECT_EQ(count, 0);
    // One request per call: neither the partial send nor the refused one is repeated on the
    // caller's behalf.
    EXPECT_EQ(driver->requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SendAndWrite, PartialSendTest, ::testing::ValuesIn(sendingTransfers),
                         transferName);

TEST_F(DeviceHandleTest, ThreadsUseOneContextEachForAllTheirRequests) {
    QelvaHandle second = openAnother();
    ASSERT_NE(second, nullptr);
    // Drops the requests made by opening the second handle, so that index 0 below is the first
    // read.
    driver->clearRequests();
    FrameRecord frames[2] = {};
    int32_t count = 2;
    EXPECT_EQ(canRead(handle, frames, &count, nullptr), QELVA_SUCCESS);
    count = 2;
    EXPECT_EQ(canTake(second, frames, &count), QELVA_SUCCESS);
    std::thread other([&] {
        int32_t otherCount = 2;
        FrameRecord otherFrames[2] = {};
        EXPECT_EQ(canRead(handle, otherFrames, &otherCount, nullptr), QELVA_SUCCESS);
    });
    other.join();
    EXPECT_EQ(canClose(second), QELVA_SUCCESS);

    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].overlapped, threadContext());
    EXPECT_EQ(seen[1].overlapped, seen[0].overlapped) << "the same record on another handle";
    EXPECT_NE(seen[1].instance, seen[0].instance);
    // The first thread's context is still alive while the other thread runs, so the addresses
    // cannot match through reuse of freed memory.
    EXPECT_NE(seen[2].overlapped, seen[0].overlapped) << "another thread, another record";
}

TEST_F(DeviceHandleTest, EventsTravelAsOneRecordThroughSendAndRead) {
    FrameRecord event{};
    event.id = EVENT_ID_LAST;
    event.len = 2;
    event.data[0] = 0xAB;
    driver->next(0x80002018).count(sizeof event);
    EXPECT_EQ(canSendEvent(handle, &event), QELVA_SUCCESS);

    FrameRecord received{};
    FrameRecord incoming{};
    incoming.id = EVENT_BITRATE;
    incoming.len = 8;
    incoming.data[4] = 0x20;
    driver->next(0x8000202C).replyRecord(incoming);
    EXPECT_EQ(canReadEvent(handle, &received, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(bytesOf(received), bytesOf(incoming));

    // The driver delivers this record successfully, but its id is not an event's. The error is
    // therefore decided after the read, when the caller's record has already been filled.
    FrameRecord frame{};
    frame.id = 0x123;
    driver->next(0x8000202C).replyRecord(frame);
    EXPECT_EQ(canReadEvent(handle, &received, nullptr), QELVA_INVALID_HANDLE)
        << "a frame that is not an event";
    EXPECT_EQ(received.id, 0x123u) << "the record keeps what was read";

    driver->next(0x80002018).count(0);
    EXPECT_EQ(canSendEvent(handle, &event), QELVA_CONTR_BUSY) << "the send rule applies";

    // The log holds the send, both reads and the refused send, in that order. The read that ended
    // in an invalid handle result did reach the driver.
    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].controlCode, 0x80002018u);
    EXPECT_EQ(seen[0].input, bytesOf(event));
    EXPECT_EQ(seen[0].outputLength, 0u);
    EXPECT_EQ(seen[1].controlCode, 0x8000202Cu);
    EXPECT_TRUE(seen[1].input.empty());
    EXPECT_EQ(seen[1].outputLength, sizeof(FrameRecord));
    EXPECT_EQ(seen[2].outputLength, sizeof(FrameRecord));
}

} // namespace
} // namespace qelva::test
