// Status and frame transfers over the simulated device through the real
// qelva.dll: the bus between handles of a net, requests left pending on the
// caller's record and on the thread's own, close with requests pending, and
// every failure's result with the driver's reason as the last-error value.
#include "sim_device_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace qelva::test {
namespace {

// Drives status and frame transfers through qelva.dll against a simulated driver and checks what
// the caller gets back: the return value, the in-out count and the thread's last-error value. The
// fixture opens two handles on one net, so a frame sent on one can be collected on the other. A
// test either lets frames flow between handles or uses the control channel to prepare the driver's
// answer to one control code, then makes the call that sends that code. Arming therefore comes
// before the call, and a request held back needs a later release before its result can be
// collected.
constexpr uint32_t net = firstNet + 1;
constexpr uint32_t statusCode = 0x80002200;

// Consecutive data bytes make a shifted or truncated copy show up in a comparison: frame(0x200, 2)
// carries 2 to 9. The cast wraps past 255, so a first byte of 250 would give 250 to 255, then 0
// and 1.
FrameRecord frame(uint32_t id, uint8_t first) {
    FrameRecord record{};
    record.id = id;
    record.len = 8;
    for (uint8_t i = 0; i < 8; ++i)
        record.data[i] = uint8_t(first + i);
    return record;
}

class SimDeviceTransfers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qelva().canClose) << "qelva.dll not loaded or incomplete";
        ASSERT_TRUE(control.opened()) << "no simulated device on net " << net;
        sender = openNet(net);
        receiver = openNet(net);
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
        // Manual-reset and initially unsignalled: a completion stays visible to a later wait
        // instead of being consumed by the first one.
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // GoogleTest runs this even when SetUp stopped at an assertion, so either handle may still be
    // null, as may the library's function pointers. The release comes first so that a request a
    // failed test left held in the driver is ended before the handles close.
    void TearDown() override {
        control.release(statusCancelled);
        if (sender)
            qelva().canClose(sender);
        if (receiver)
            qelva().canClose(receiver);
        CloseHandle(event);
    }
    // The structure is returned by value, so the request is tied to the caller's local copy, which
    // has to stay in place until the request has ended. All records of a test share the one event;
    // with two requests outstanding, the event could not tell which of them finished.
    OVERLAPPED record() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        return overlapped;
    }
    NetControl control{net};
    QelvaHandle sender = nullptr;
    QelvaHandle receiver = nullptr;
    HANDLE event = nullptr;
};

TEST_F(SimDeviceTransfers, StatusCarriesTheDriversReply) {
    StatusRecord status{};
    EXPECT_EQ(qelva().canStatus(receiver, &status), 0u);
    EXPECT_EQ(status.driverVersion, QELVASIM_DEFAULT_DRIVER_VERSION);
    EXPECT_EQ(status.libraryVersion, LIBRARY_VERSION);
    EXPECT_EQ(status.replyWordB, net);
}

TEST_F(SimDeviceTransfers, FailedStatusKeepsTheRecordAndGivesTheReason) {
    ASSERT_TRUE(control.fail(statusCode, statusBadCommand));
    StatusRecord status;
    // The fill pattern shows who wrote what. After the failure driverVersion still reads 0xA5A5,
    // while libraryVersion has been replaced: the library fills in its own version even when the
    // driver gives no reply.
    std::memset(&status, 0xA5, sizeof status);
    // A marker value, so that the check below cannot pass on a code left over from an earlier
    // call. The two codes differ here: the function returns 21, the last error keeps the driver's
    // 22.
    SetLastError(untouched);
    EXPECT_EQ(qelva().canStatus(receiver, &status), 21u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
    EXPECT_EQ(status.driverVersion, 0xA5A5);
    EXPECT_EQ(status.libraryVersion, LIBRARY_VERSION);
}

// A status request left pending holds its thread until the driver completes
// it; the completion's status is the result.
TEST_F(SimDeviceTransfers, PendingStatusWaitsForTheDriversCompletion) {
    ASSERT_TRUE(control.leavePending(statusCode));
    uint32_t result = 0;
    DWORD reason = 0;
    // The last-error value belongs to a thread, so it has to be read inside the waiter, directly
    // after the call. Both results are looked at after the join, which also orders the accesses
    // between the threads.
    std::thread waiter([&] {
        StatusRecord status{};
        result = qelva().canStatus(receiver, &status);
        reason = GetLastError();
    });
    // Gives the waiter time to get its request into the driver; the release can complete only a
    // request that is already held there.
    Sleep(100);
    ASSERT_TRUE(control.release(statusEndOfFile));
    waiter.join();
    EXPECT_EQ(result, 38u);
    EXPECT_EQ(reason, 38u);
}

TEST_F(SimDeviceTransfers, FramesSentReachTheOtherHandlesOfTheNet) {
    FrameRecord sent[3] = {frame(0x100, 1), frame(0x200, 2),
                           frame(0x1ABCDEF | EXTENDED_ID_FLAG, 3)};
    int32_t count = 3;
    // The count is in-out: records offered going in, records accepted coming back. For the take
    // below it is the room in the array going in and the number of records delivered coming back.
    EXPECT_EQ(qelva().canSend(sender, sent, &count), 0u);
    EXPECT_EQ(count, 3);
    FrameRecord got[8] = {};
    count = 8;
    EXPECT_EQ(qelva().canTake(receiver, got, &count), 0u);
    ASSERT_EQ(count, 3);
    // Compares whole records, so order, lengths, data and the extended flag in the third
    // identifier must all survive the trip.
    EXPECT_EQ(std::memcmp(got, sent, sizeof sent), 0);
    // Without own reception the sender receives none of its own frames.
    count = 8;
    // An empty queue is no error for a take: it returns 0 at once and reports the lack of frames
    // through the count.
    EXPECT_EQ(qelva().canTake(sender, got, &count), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(SimDeviceTransfers, OwnReceptionGivesTheSenderItsFrames) {
    // Own reception is chosen per handle when it is opened, so the test needs a third handle; the
    // fixture's sender is opened without it.
    QelvaHandle own = openNet(net, QELVASIM_MODE_OWN_RECEPTION);
    ASSERT_NE(own, nullptr);
    FrameRecord sent = frame(0x7FF, 9);
    int32_t count = 1;
    EXPECT_EQ(qelva().canSend(own, &sent, &count), 0u);
    FrameRecord got{};
    count = 1;
    EXPECT_EQ(qelva().canTake(own, &got, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got.id, 0x7FFu);
    EXPECT_EQ(qelva().canClose(own), 0u);
}

TEST_F(SimDeviceTransfers, ListenOnlyAcceptsNothingAndIsBusy) {
    QelvaHandle listener = openNet(net, QELVASIM_MODE_LISTEN_ONLY);
    ASSERT_NE(listener, nullptr);
    FrameRecord sent = frame(0x10, 0);
    int32_t count = 1;
    // The driver completes this request without taking the frame. The library turns zero accepted
    // records into a busy result, and the count falls from 1 to 0 so the caller knows nothing was
    // sent.
    EXPECT_EQ(qelva().canSend(listener, &sent, &count), 0xE0000006u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qelva().canClose(listener), 0u);
}

// A full receive queue drops what does not fit and counts it.
TEST_F(SimDeviceTransfers, FullReceiveQueueDropsAndCounts) {
    // The third argument sets the receive queue to 4 records. Of the six frames sent, 1 to 4 are
    // stored and 5 and 6 are lost, so the status shows 4 waiting and 2 dropped.
    QelvaHandle small = openNet(net, 0, 4);
    ASSERT_NE(small, nullptr);
    FrameRecord sent[6] = {frame(1, 0), frame(2, 0), frame(3, 0),
                           frame(4, 0), frame(5, 0), frame(6, 0)};
    int32_t count = 6;
    EXPECT_EQ(qelva().canSend(sender, sent, &count), 0u);
    StatusRecord status{};
    // Status has to be read before the take, which empties the queue and would bring the fill
    // level down from 4.
    EXPECT_EQ(qelva().canStatus(small, &status), 0u);
    EXPECT_EQ(status.replyWordA, 4u);
    EXPECT_EQ(status.replyComposite, 2u);
    FrameRecord got[6] = {};
    count = 6;
    EXPECT_EQ(qelva().canTake(small, got, &count), 0u);
    EXPECT_EQ(count, 4);
    // The oldest frames survive: the last one delivered is number 4, so an overflow discards the
    // arrivals and does not overwrite what is queued.
    EXPECT_EQ(got[3].id, 4u);
    EXPECT_EQ(qelva().canClose(small), 0u);
}

TEST_F(SimDeviceTransfers, WideRecordsKeepTheirDataAndGetATimestamp) {
    FrameRecordX wide{};
    wide.id = 0x123;
    // With the extended-length flag, length code 15 stands for 64 data bytes, as in CAN FD. The
    // fill of i * 3 ends at 189, so no value wraps and all 64 bytes differ.
    wide.len = 15;
    wide.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
    for (int i = 0; i < 64; ++i)
        wide.data[i] = uint8_t(i * 3);
    int32_t count = 1;
    EXPECT_EQ(qelva().canSendX(sender, &wide, &count), 0u);
    FrameRecordX got{};
    count = 1;
    EXPECT_EQ(qelva().canReadX(receiver, &got, &count, nullptr), 0u);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(got.id, wide.id);
    EXPECT_EQ(got.flags, wide.flags);
    EXPECT_EQ(std::memcmp(got.data, wide.data, 64), 0);
    // The record was sent with a zero timestamp, so a nonzero one was added on the way. The halves
    // are combined because either of them alone may be zero.
    EXPECT_NE(got.timestampLow | got.timestampHigh, 0u);

    FrameRecordT stamped{};
    stamped.id = 0x55;
    stamped.len = 2;
    count = 1;
    EXPECT_EQ(qelva().canSendT(sender, &stamped, &count), 0u);
    FrameRecordT gotT{};
    count = 1;
    EXPECT_EQ(qelva().canTakeT(receiver, &gotT, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(gotT.id, 0x55u);
    EXPECT_NE(gotT.timestampLow | gotT.timestampHigh, 0u);
}

TEST_F(SimDeviceTransfers, ReadOnTheCallersRecordStaysPendingUntilAFrameComes) {
    // The record, the array and the event stay in use by the driver after canRead returns 997, so
    // they must outlive the collecting call at the end of the test.
    OVERLAPPED overlapped = record();
    FrameRecord got[2] = {};
    int32_t count = 2;
    SetLastError(untouched);
    EXPECT_EQ(qelva().canRead(receiver, got, &count, &overlapped), 997u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0);
    // Collected without waiting while it runs: 996, a count of 0.
    count = 5;
    // The last argument chooses whether to wait: 0 asks for the present state, 1 blocks until the
    // request ends. The count was preset to 5 so that the 0 is known to have been written by this
    // call.
    EXPECT_EQ(qelva().canGetOverlappedResult(receiver, &overlapped, &count, 0), 996u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(count, 0);
    FrameRecord sent = frame(0x321, 7);
    count = 1;
    EXPECT_EQ(qelva().canSend(sender, &sent, &count), 0u);
    count = 0;
    // The read offered room for two records but ends with the first frame that arrives; it does
    // not wait to be filled, so the count is 1.
    EXPECT_EQ(qelva().canGetOverlappedResult(receiver, &overlapped, &count, 1), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got[0].id, 0x321u);
}

// Results collected on the caller's record divide by the collecting form's
// record size; a write on the caller's record that completes at once with
// nothing accepted is busy.
TEST_F(SimDeviceTransfers, CallersRecordsOfEveryForm) {
    OVERLAPPED overlapped = record();
    FrameRecordT stamped[3] = {};
    int32_t count = 3;
    EXPECT_EQ(qelva().canReadT(receiver, stamped, &count, &overlapped), 997u);
    FrameRecordT sentT[2] = {};
    sentT[0].id = 0x11;
    sentT[1].id = 0x22;
    count = 2;
    EXPECT_EQ(qelva().canSendT(sender, sentT, &count), 0u);
    // The driver reports bytes, so the collecting form has to match the form that started the
    // read; another record size would turn the same byte total into a different count. Both frames
    // went out in one send and arrive together in the one pending read.
    EXPECT_EQ(qelva().canGetOverlappedResultT(receiver, &overlapped, &count, 1), 0u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(stamped[1].id, 0x22u);

    FrameRecordX wide[2] = {};
    count = 2;
    // The same record can carry a new request because the previous one has been collected and the
    // driver no longer uses it.
    EXPECT_EQ(qelva().canReadX(receiver, wide, &count, &overlapped), 997u);
    FrameRecordX sentX{};
    sentX.id = 0x33;
    count = 1;
    EXPECT_EQ(qelva().canWriteX(sender, &sentX, &count, nullptr), 0u);
    EXPECT_EQ(qelva().canGetOverlappedResultX(receiver, &overlapped, &count, 1), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(wide[0].id, 0x33u);

    QelvaHandle listener = openNet(net, QELVASIM_MODE_LISTEN_ONLY);
    ASSERT_NE(listener, nullptr);
    FrameRecord sent = frame(0x44, 0);
    count = 1;
    // Although a record is passed, the result is not 997: the listen-only handle's request
    // finishes immediately with zero bytes, and there is nothing to collect later.
    EXPECT_EQ(qelva().canWrite(listener, &sent, &count, &overlapped), 0xE0000006u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qelva().canClose(listener), 0u);
}

TEST_F(SimDeviceTransfers, EventSentIsReadAsAnEvent) {
    FrameRecord sentEvent{};
    sentEvent.id = EVENT_USER_FIRST;
    sentEvent.len = 1;
    sentEvent.data[0] = 0x42;
    EXPECT_EQ(qelva().canSendEvent(sender, &sentEvent), 0u);
    FrameRecord got{};
    // The event form moves a single record and so takes no count. Success alone means that the
    // record was filled.
    EXPECT_EQ(qelva().canReadEvent(receiver, &got, nullptr), 0u);
    EXPECT_EQ(got.id, EVENT_USER_FIRST);
    EXPECT_EQ(got.data[0], 0x42);
}

// A read that finds nothing waits the receive timeout and ends with the
// driver's timeout code, unchanged, also as the last-error value; a timeout of
// 0 does not wait.
TEST_F(SimDeviceTransfers, ReadWithoutFramesEndsAtTheReceiveTimeout) {
    QelvaHandle waiting = nullptr;
    // The last number is the receive timeout, here 100; the second open below differs in that
    // value alone. An expired wait is an error with a count of 0, while a timeout of 0 turns the
    // same empty queue into success with a count of 0.
    ASSERT_EQ(qelva().canOpen(net, 0, 64, 64, 100, 100, &waiting), 0u);
    FrameRecord got{};
    int32_t count = 1;
    SetLastError(untouched);
    EXPECT_EQ(qelva().canRead(waiting, &got, &count, nullptr), 0xE0000001u);
    EXPECT_EQ(GetLastError(), DWORD(0xE0000001));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qelva().canClose(waiting), 0u);

    ASSERT_EQ(qelva().canOpen(net, 0, 64, 64, 100, 0, &waiting), 0u);
    count = 1;
    EXPECT_EQ(qelva().canRead(waiting, &got, &count, nullptr), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qelva().canClose(waiting), 0u);
}

// A read blocked on its thread's context ends when another thread closes the
// handle: 38, and 38 as the last-error value.
TEST_F(SimDeviceTransfers, CloseReleasesAReadWaitingInTheDriver) {
    QelvaHandle closing = openNet(net);
    ASSERT_NE(closing, nullptr);
    uint32_t result = 0;
    DWORD reason = 0;
    int32_t count = 1;
    std::thread reader([&] {
        FrameRecord got{};
        result = qelva().canRead(closing, &got, &count, nullptr);
        reason = GetLastError();
    });
    // The reader has to be waiting in the driver before the close, otherwise the test would not
    // exercise the release of a blocked read. The count starts at 1, so the 0 checked at the end
    // must come from the ended read.
    Sleep(200);
    EXPECT_EQ(qelva().canClose(closing), 0u);
    reader.join();
    EXPECT_EQ(result, 38u);
    EXPECT_EQ(reason, 38u);
    EXPECT_EQ(count, 0);
}

// A read on the caller's record that waits in the driver ends when its handle
// closes: the record then holds the driver's end-of-file status.
TEST_F(SimDeviceTransfers, CloseEndsAReadWaitingOnTheCallersRecord) {
    QelvaHandle closing = openNet(net);
    ASSERT_NE(closing, nullptr);
    OVERLAPPED overlapped = record();
    FrameRecord got{};
    int32_t count = 1;
    // No pause is needed before the close here: 997 already says that the request is pending in
    // the driver.
    EXPECT_EQ(qelva().canRead(closing, &got, &count, &overlapped), 997u);
    EXPECT_EQ(qelva().canClose(closing), 0u);
    // The handle is gone, so the library can no longer collect the result. The event belongs to
    // the test and outlives the handle; the wait is bounded so that a lost completion fails the
    // test instead of hanging it. Windows keeps the request's final status in Internal.
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(uint32_t(overlapped.Internal), statusEndOfFile);
}

// Handles closed while their reads wait, some as the receive timeout ends
// them: nothing is left behind, the net still serves.
TEST_F(SimDeviceTransfers, ClosesMeetingReceiveTimeouts) {
    // Timeouts run through 1, 2, 3 and pauses through 0, 1, 2, 3, so their pairing shifts from
    // round to round. Round 3 pairs timeout 1 with pause 3, which favours the timeout; round 5
    // pairs timeout 3 with pause 1, which favours the close.
    for (uint32_t round = 0; round < 20; ++round) {
        QelvaHandle brief = nullptr;
        ASSERT_EQ(qelva().canOpen(net, 0, 64, 64, 100, 1 + round % 3, &brief), 0u);
        OVERLAPPED overlapped = record();
        FrameRecord got{};
        int32_t count = 1;
        uint32_t result = qelva().canRead(brief, &got, &count, &overlapped);
        EXPECT_TRUE(result == 997u || result == 0xE0000001u) << result;
        Sleep(round % 4);
        EXPECT_EQ(qelva().canClose(brief), 0u);
        // The record and the frame are locals of this round. A pending read must have ended before
        // they go out of scope, or the driver would complete into memory that is no longer theirs.
        if (result == 997u) {
            EXPECT_EQ(WaitForSingleObject(event, 5000), DWORD(WAIT_OBJECT_0));
        }
    }
    StatusRecord status{};
    EXPECT_EQ(qelva().canStatus(receiver, &status), 0u);
}

// Two threads sending at once on one handle each get their own byte counts;
// the receiver gets every frame.
TEST_F(SimDeviceTransfers, TwoThreadsSendingOnOneHandle) {
    constexpr int32_t perThread = 200;
    int32_t accepted[2] = {0, 0};
    // The threads share the handle but nothing else they write: frame and count are local, and
    // each thread adds to its own element of accepted. Identifiers run from 0 to 0xC7 for the
    // first and from 0x100 to 0x1C7 for the second.
    auto send = [&](int which) {
        for (int32_t i = 0; i < perThread; ++i) {
            FrameRecord sent = frame(uint32_t(which * 0x100 + i % 0x100), uint8_t(i));
            int32_t count = 1;
            if (qelva().canSend(sender, &sent, &count) == 0)
                accepted[which] += count;
        }
    };
    std::thread first(send, 0);
    std::thread second(send, 1);
    first.join();
    second.join();
    EXPECT_EQ(accepted[0], perThread);
    EXPECT_EQ(accepted[1], perThread);
    FrameRecord got[64];
    int32_t total = 0;
    // The round limit ends the loop when frames were dropped and the total cannot reach 400;
    // further takes then return success with a count of 0.
    for (int round = 0; round < 20 && total < 2 * perThread; ++round) {
        int32_t count = 64;
        ASSERT_EQ(qelva().canTake(receiver, got, &count), 0u);
        total += count;
    }
    // The receiver's queue holds 64 frames: the rest were dropped and counted.
    StatusRecord status{};
    EXPECT_EQ(qelva().canStatus(receiver, &status), 0u);
    // The low 16 bits hold the drop count. Nothing is taken while the threads send, so 64 frames
    // are kept and 336 dropped, which together make the 400 sent.
    EXPECT_EQ(uint32_t(total) + (status.replyComposite & 0xFFFF), uint32_t(2 * perThread));
}

// Every transfer a driver fails gives the translated result, a count of 0 and
// the driver's reason as the last-error value.
struct TransferCase {
    const char *name;
    // The control code the call is expected to send. If it did not match, the prepared failure
    // would not be met and the call would give its ordinary result.
    uint32_t code;
    // One signature for all record forms, so the loop can use a single raw buffer; the lambdas
    // capture nothing and therefore convert to plain function pointers.
    uint32_t (*call)(QelvaHandle handle, uint8_t *buffer, int32_t *count);
};

const TransferCase transfers[] = {
    {"take", 0x80002028,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canTake(h, reinterpret_cast<FrameRecord *>(b), c);
     }},
    {"read", 0x8000202C,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canRead(h, reinterpret_cast<FrameRecord *>(b), c, nullptr);
     }},
    {"send", 0x80002018,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canSend(h, reinterpret_cast<FrameRecord *>(b), c);
     }},
    {"write", 0x8000201C,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canWrite(h, reinterpret_cast<FrameRecord *>(b), c, nullptr);
     }},
    {"takeT", 0x80002068,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canTakeT(h, reinterpret_cast<FrameRecordT *>(b), c);
     }},
    {"readT", 0x8000206C,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canReadT(h, reinterpret_cast<FrameRecordT *>(b), c, nullptr);
     }},
    {"sendT", 0x8000207C,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canSendT(h, reinterpret_cast<FrameRecordT *>(b), c);
     }},
    {"writeT", 0x80002080,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canWriteT(h, reinterpret_cast<FrameRecordT *>(b), c, nullptr);
     }},
    {"takeX", 0x80002084,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canTakeX(h, reinterpret_cast<FrameRecordX *>(b), c);
     }},
    {"readX", 0x80002088,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canReadX(h, reinterpret_cast<FrameRecordX *>(b), c, nullptr);
     }},
    {"sendX", 0x8000208C,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canSendX(h, reinterpret_cast<FrameRecordX *>(b), c);
     }},
    {"writeX", 0x80002090,
     [](QelvaHandle h, uint8_t *b, int32_t *c) {
         return qelva().canWriteX(h, reinterpret_cast<FrameRecordX *>(b), c, nullptr);
     }},
};

struct DriverFailure {
    uint32_t status;
    uint32_t result;
    DWORD lastError;
};

// The bad-command row is the one where result and last error differ: 22 is translated to 21 for
// the caller and kept as the reason. The last row is a product code that passes through unchanged.
const DriverFailure driverFailures[] = {
    {statusBadCommand, 21, 22},
    {statusEndOfFile, 38, 38},
    {statusInvalidParameter, 87, 87},
    {0xE0000013, 0xE0000013, 0xE0000013},
};

TEST_F(SimDeviceTransfers, EveryFailedTransferGivesItsResultAndLastError) {
    // Sized for two of the wide records and aligned for the casts in the table, so a count of 2
    // fits whichever form a row uses.
    alignas(8) uint8_t buffer[2 * sizeof(FrameRecordX)] = {};
    for (const TransferCase &transfer : transfers) {
        for (const DriverFailure &failure : driverFailures) {
            SCOPED_TRACE(transfer.name);
            SCOPED_TRACE(failure.status);
            // A prepared failure serves one request, so it is armed again for each of the 48
            // combinations.
            ASSERT_TRUE(control.fail(transfer.code, failure.status));
            int32_t count = 2;
            SetLastError(untouched);
            EXPECT_EQ(transfer.call(receiver, buffer, &count), failure.result);
            EXPECT_EQ(GetLastError(), failure.lastError);
            EXPECT_EQ(count, 0);
        }
    }
}

// A transfer left pending on the thread's context waits; released with a
// failure, it gives that failure.
TEST_F(SimDeviceTransfers, PendingTransferOnTheContextEndsWithTheDriversStatus) {
    // The send code from the table above. The sender thread blocks in canSend although it passed
    // no record, because the library waits on the thread's own context.
    ASSERT_TRUE(control.leavePending(0x80002018));
    uint32_t result = 0;
    DWORD reason = 0;
    std::thread waiter([&] {
        FrameRecord sent = frame(1, 1);
        int32_t count = 1;
        result = qelva().canSend(sender, &sent, &count);
        reason = GetLastError();
    });
    Sleep(100);
    ASSERT_TRUE(control.release(statusBadCommand));
    waiter.join();
    EXPECT_EQ(result, 21u);
    EXPECT_EQ(reason, 22u);
}

// A write on the caller's record left pending gives 997; collected after the
// driver completed it with a failure, that failure.
TEST_F(SimDeviceTransfers, PendingWriteOnTheCallersRecordIsCollectedLater) {
    ASSERT_TRUE(control.leavePending(0x8000201C));
    OVERLAPPED overlapped = record();
    FrameRecord sent[2] = {frame(1, 1), frame(2, 2)};
    int32_t count = 2;
    SetLastError(untouched);
    EXPECT_EQ(qelva().canWrite(sender, sent, &count, &overlapped), 997u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0);
    // Completes the write with success and 32 bytes. At 16 bytes a record that makes the count of
    // 2 collected below.
    ASSERT_TRUE(control.release(0, 32));
    EXPECT_EQ(qelva().canGetOverlappedResult(sender, &overlapped, &count, 1), 0u);
    EXPECT_EQ(count, 2);

    // The first rule was used up by the first write, so the second needs its own. The record can
    // be used again because its first request has been collected.
    ASSERT_TRUE(control.leavePending(0x8000201C));
    count = 2;
    EXPECT_EQ(qelva().canWrite(sender, sent, &count, &overlapped), 997u);
    ASSERT_TRUE(control.release(statusBadCommand));
    // The write just left 997 as the last error. Overwriting it makes sure that the 22 checked
    // below comes from the collecting call.
    SetLastError(untouched);
    EXPECT_EQ(qelva().canGetOverlappedResult(sender, &overlapped, &count, 1), 21u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
    EXPECT_EQ(count, 0);
}

// A short reply counts whole records only; a send the driver accepts none of
// is busy.
TEST_F(SimDeviceTransfers, ShortRepliesCountWholeRecords) {
    FrameRecord got[3] = {};
    // 40 bytes hold two 16-byte records and 8 bytes of a third; the division drops the remainder,
    // so the count is 2.
    ASSERT_TRUE(control.replyLength(0x80002028, 40));
    int32_t count = 3;
    EXPECT_EQ(qelva().canTake(receiver, got, &count), 0u);
    EXPECT_EQ(count, 2);
    // The driver reports success here, but with zero bytes; the library alone turns that into
    // busy.
    ASSERT_TRUE(control.replyLength(0x80002018, 0));
    FrameRecord sent = frame(3, 3);
    count = 1;
    EXPECT_EQ(qelva().canSend(sender, &sent, &count), 0xE0000006u);
    EXPECT_EQ(count, 0);
}

} // namespace
} // namespace qelva::test
