// Reads and writes on an overlapped record of the caller's: the request
// carries that record, nothing waits, and the result is collected later with
// the overlapped-result function of the matching record format.
#include "transfer_fixture.h"
#include "transfer_table.h"

namespace qelva::test {
namespace {

// Each test body runs once for every row of callerRecordTransfers, so lengths, control codes and
// expected results must come from the row and not be fixed in the test. A test scripts the
// driver's next answer, calls start(), and calls collect() if the request was left pending. Both
// use the same record, which is what ties the collection to its request. The record is a member so
// that it outlives the pending request.
class CallerRecordTest : public DeviceHandleTest, public ::testing::WithParamInterface<Transfer> {
  protected:
    const Transfer &transfer() const { return GetParam(); }
    uint32_t size() const { return transfer().recordSize; }
    // The count goes in as the number of records the buffer holds and comes back as the number
    // moved, so a test must set it before each call.
    QelvaResult start(Bytes &buffer, int32_t *count) {
        return transfer().call(handle, buffer.data(), count, record.get());
    }
    // With wait at 1 the call blocks until the request has completed; with 0 it returns
    // QELVA_IO_INCOMPLETE while the request is still running.
    QelvaResult collect(int32_t *count, uint32_t wait) {
        return transfer().collect(handle, record.get(), count, wait);
    }

    CallerRecord record;
};

// GoogleTest appends this to the test name, so the names in the table must be unique and hold only
// letters, digits and underscores.
std::string transferName(const ::testing::TestParamInfo<Transfer> &info) {
    return info.param.name;
}

TEST_P(CallerRecordTest, ARequestCompletedAtOnceReportsItsRecords) {
    Bytes buffer = pattern(4 * size(), 0x10);
    // Three records are scripted for a request of four, so the 3 checked below can only come from
    // the driver's byte count, 3 * size() / size(), and not from the count passed in.
    driver->next(transfer().controlCode).reply(pattern(3 * size(), 0x90)).count(3 * size());
    int32_t count = 4;
    EXPECT_EQ(start(buffer, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 3);
    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].controlCode, transfer().controlCode);
    EXPECT_EQ(seen[0].overlapped, record.address()) << "on the caller's record";
    // Only a receiving family offers its buffer as output, here four whole records; for the others
    // the output length must be 0.
    EXPECT_EQ(seen[0].outputLength, receivesRecords(transfer().family) ? 4 * size() : 0u);
}

TEST_P(CallerRecordTest, NothingMovedAtOnceFollowsTheFamilysRule) {
    Bytes buffer = pattern(2 * size(), 0x11);
    driver->next(transfer().controlCode).count(0);
    int32_t count = 2;
    // Zero bytes moved is a success in itself. Families for which busyWhenNothingMoved() holds
    // turn it into QELVA_CONTR_BUSY when the request starts, and the count is 0 in both cases.
    QelvaResult expected =
        busyWhenNothingMoved(transfer().family) ? QELVA_CONTR_BUSY : QELVA_SUCCESS;
    EXPECT_EQ(start(buffer, &count), expected);
    EXPECT_EQ(count, 0);
}

TEST_P(CallerRecordTest, APendingRequestIsCollectedWithWait) {
    Bytes buffer = pattern(4 * size(), 0x12);
    const Bytes reply = pattern(4 * size(), 0xA0);
    driver->next(transfer().controlCode).pend().reply(reply).count(4 * size());
    int32_t count = 4;
    EXPECT_EQ(start(buffer, &count), QELVA_IO_PENDING) << "the caller collects it later";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(driver->waitingCount(), 1u);

    // The request has to be completed before the waiting collect() below: this is the only thread,
    // so nothing else could end that wait.
    EXPECT_EQ(driver->release(), 1u);
    // 99 is neither a possible result nor 0, so the check below shows that the collection itself
    // wrote the count.
    count = 99;
    EXPECT_EQ(collect(&count, 1), QELVA_SUCCESS);
    EXPECT_EQ(count, 4) << "the full count";
    if (receivesRecords(transfer().family)) {
        EXPECT_EQ(buffer, reply);
    }
}

TEST_P(CallerRecordTest, CollectingWithoutWaitWhileItRunsGivesIncomplete) {
    Bytes buffer = pattern(2 * size(), 0x13);
    driver->next(transfer().controlCode).pend().count(2 * size());
    int32_t count = 2;
    EXPECT_EQ(start(buffer, &count), QELVA_IO_PENDING);

    // 5 is a marker: an incomplete collection must set the count to 0 and not leave the old value
    // standing.
    count = 5;
    EXPECT_EQ(collect(&count, 0), QELVA_IO_INCOMPLETE);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(driver->release(), 1u);
    EXPECT_EQ(collect(&count, 0), QELVA_SUCCESS) << "done now, no wait needed";
    EXPECT_EQ(count, 2);
}

TEST_P(CallerRecordTest, ACollectedFailureIsTheDriversReason) {
    Bytes buffer = pattern(2 * size(), 0x14);
    driver->next(transfer().controlCode).pend();
    int32_t count = 2;
    EXPECT_EQ(start(buffer, &count), QELVA_IO_PENDING);
    // The request fails with one record's worth of bytes, so the collection must return the error
    // and still report size() / size() = 1 record.
    EXPECT_TRUE(driver->completeOldest(QELVA_MESSAGE_LOST, size()));
    EXPECT_EQ(collect(&count, 1), QELVA_MESSAGE_LOST);
    EXPECT_EQ(count, 1) << "the records the platform reported";
}

TEST_P(CallerRecordTest, ACollectedTransferOfNothingIsNoError) {
    Bytes buffer = pattern(size(), 0x15);
    driver->next(transfer().controlCode).pend().count(0);
    int32_t count = 1;
    EXPECT_EQ(start(buffer, &count), QELVA_IO_PENDING);
    EXPECT_EQ(driver->release(), 1u);
    EXPECT_EQ(collect(&count, 1), QELVA_SUCCESS) << "the busy rule is the sender's, not here";
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, CallerRecordTest, ::testing::ValuesIn(callerRecordTransfers),
                         transferName);

// A readT collected by each form: the collection divides by its own record
// size, whatever started the request.
TEST_F(DeviceHandleTest, CollectingWithAnotherFormatDividesByItsSize) {
    struct Case {
        const char *name;
        uint32_t bytes;
        CollectCall collect;
        int32_t records;
    };
    // The count is the byte count divided by the collector's record size, with the remainder
    // dropped: 72 / 16 = 4 with 8 bytes left over, 72 / 24 = 3, 72 / 80 = 0 and 160 / 80 = 2.
    const Case cases[] = {
        {"three T records, collected by 16", 3 * 24, canGetOverlappedResult, 4},
        {"three T records, collected by 24", 3 * 24, canGetOverlappedResultT, 3},
        {"three T records, collected by 80", 3 * 24, canGetOverlappedResultX, 0},
        {"160 bytes, collected by 80", 160, canGetOverlappedResultX, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallerRecord record;
        FrameRecordX buffer[10];
        driver->next(0x8000206C).pend().count(c.bytes);
        int32_t count = 3;
        EXPECT_EQ(canReadT(handle, reinterpret_cast<FrameRecordT *>(buffer), &count, record.get()),
                  QELVA_IO_PENDING);
        EXPECT_EQ(driver->release(), 1u);
        EXPECT_EQ(c.collect(handle, record.get(), &count, 1), QELVA_SUCCESS);
        EXPECT_EQ(count, c.records);
    }
}

TEST_F(DeviceHandleTest, ManyRequestsOnCallersRecordsRunSideBySide) {
    constexpr int requests = 4;
    // Requests in progress at the same time each need a record of their own, because the record is
    // where the result is kept until it is collected.
    CallerRecord records[requests];
    FrameRecord buffers[requests][2];
    for (int i = 0; i < requests; ++i) {
        driver->next(0x8000202C).pend();
        int32_t count = 2;
        EXPECT_EQ(canRead(handle, buffers[i], &count, records[i].get()), QELVA_IO_PENDING);
    }
    EXPECT_EQ(driver->waitingCount(), size_t(requests));
    // Completed in arrival order with 1, 2, ... records' worth of bytes.
    for (int i = 0; i < requests; ++i)
        EXPECT_TRUE(driver->completeOldest(0, uint32_t(16 * (i + 1))));
    // Collecting in the reverse of the completion order shows that each result comes from its own
    // record and not from the order of the calls. Record 3 was completed with 16 * 4 = 64 bytes,
    // so it gives 64 / 16 = 4.
    for (int i = requests - 1; i >= 0; --i) {
        int32_t count = 0;
        EXPECT_EQ(canGetOverlappedResult(handle, records[i].get(), &count, 1), QELVA_SUCCESS);
        EXPECT_EQ(count, i + 1) << "request " << i;
    }
}

} // namespace
} // namespace qelva::test
