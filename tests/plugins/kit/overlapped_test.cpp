// The kit's overlapped requests over a bus's blocking calls: what completes
// at once, what runs on a request thread, what a close ends, and the write
// that goes part at once and the rest later.
#include "overlapped.h"
#include "slot_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace qelva::kit;

// A bus of one handle: a mailbox of identifiers; a send when it is `full`
// takes one frame and waits for room for the rest.
struct Mailbox {
    // Guards the fields below; a waiter gives it up while it sleeps and holds it again when it
    // checks its condition.
    std::mutex lock;
    // Notified by close, post and setFull.
    std::condition_variable changed;
    std::deque<uint32_t> ids;
    // Once false, waiting calls return QELVA_INVALID_HANDLE and serves answers no.
    bool open = true;
    bool full = false;
};
// The bus functions are static and share this one mailbox, so SetUp has to reset it for each test.
Mailbox mailbox;

// The functions that backendOps builds its table from. The blocking receive and send wait on the
// mailbox; tryReceive and trySend do what they can at once and answer QELVA_IO_PENDING when
// something is left for a request thread to finish.
struct MailboxBus {
    static constexpr bool OVERLAPPED = true;

    static bool serves(const HandleBlock *) {
        std::lock_guard<std::mutex> hold(mailbox.lock);
        return mailbox.open;
    }
    static QelvaResult close(HandleBlock *block) {
        {
            // The lock is held only to clear the flag. A receive or send asleep on the condition
            // needs it to wake, see the mailbox closed and return.
            std::lock_guard<std::mutex> hold(mailbox.lock);
            mailbox.open = false;
        }
        mailbox.changed.notify_all();
        abandonRequests(block);
        return QELVA_SUCCESS;
    }
    template <typename Record>
    static QelvaResult receive(HandleBlock *, Record *records, int32_t *count, bool wait) {
        std::unique_lock<std::mutex> hold(mailbox.lock);
        // The count comes in as the room and goes out as the frames moved. It is zeroed before any
        // return, so a closed mailbox reports 0.
        int32_t wanted = *count;
        *count = 0;
        if (wait)
            mailbox.changed.wait(hold, [] { return !mailbox.open || !mailbox.ids.empty(); });
        if (!mailbox.open)
            return QELVA_INVALID_HANDLE;
        // Takes what is there and does not wait to fill the room: with one identifier queued and
        // room for four, the count is 1.
        for (; *count < wanted && !mailbox.ids.empty(); ++*count) {
            records[*count] = Record{};
            records[*count].id = mailbox.ids.front();
            mailbox.ids.pop_front();
        }
        return QELVA_SUCCESS;
    }
    template <typename Record>
    static QelvaResult tryReceive(HandleBlock *block, Record *records, int32_t *count) {
        QelvaResult result = receive(block, records, count, false);
        // Success without a frame means that nothing has arrived yet, which becomes pending; an
        // error is passed on as it is.
        return result == QELVA_SUCCESS && *count == 0 ? QELVA_IO_PENDING : result;
    }
    template <typename Record>
    static QelvaResult send(HandleBlock *, const Record *records, int32_t *count) {
        std::unique_lock<std::mutex> hold(mailbox.lock);
        // Room is checked once, before the loop; after that the whole batch goes in.
        mailbox.changed.wait(hold, [] { return !mailbox.open || !mailbox.full; });
        if (!mailbox.open)
            return QELVA_INVALID_HANDLE;
        for (int32_t index = 0; index < *count; ++index)
            mailbox.ids.push_back(records[index].id);
        return QELVA_SUCCESS;
    }
    template <typename Record>
    static QelvaResult trySend(HandleBlock *, const Record *records, int32_t *count) {
        std::lock_guard<std::mutex> hold(mailbox.lock);
        int32_t wanted = *count;
        *count = 0;
        // The first frame goes in even when the mailbox is full, and the loop then stops. With
        // three wanted the count is 1 and the result pending, which leaves two for the blocking
        // send.
        for (; *count < wanted && (*count == 0 || !mailbox.full); ++*count)
            mailbox.ids.push_back(records[*count].id);
        return *count < wanted ? QELVA_IO_PENDING : QELVA_SUCCESS;
    }
    static QelvaResult status(HandleBlock *, StatusRecord *) { return QELVA_SUCCESS; }
    static QelvaResult command(HandleBlock *, uint32_t, void *) { return QELVA_NOT_SUPPORTED; }
};

// The tests call through this table and not the bus directly, so the kit's own handling in between
// is what they exercise.
constexpr BackendOps OPS = backendOps<MailboxBus>();

class KitOverlapped : public ::testing::Test {
  protected:
    HandleBlock block{};
    OverlappedView record{}; // the platform's record, as far as the kit sees it
    // The operations take the public pointer type. Pointing it at record lets a test read the
    // fields the kit writes.
    QelvaOverlapped *const request = reinterpret_cast<QelvaOverlapped *>(&record);

    void SetUp() override {
        std::lock_guard<std::mutex> hold(mailbox.lock);
        mailbox.ids.clear();
        mailbox.open = true;
        mailbox.full = false;
    }
    // Stands in for a frame arriving: stores the identifier under the lock, then wakes a read that
    // waits for one.
    void post(uint32_t id) {
        {
            std::lock_guard<std::mutex> hold(mailbox.lock);
            mailbox.ids.push_back(id);
        }
        mailbox.changed.notify_all();
    }
    void setFull(bool full) {
        {
            std::lock_guard<std::mutex> hold(mailbox.lock);
            mailbox.full = full;
        }
        mailbox.changed.notify_all();
    }
    const OverlappedView &view() const { return record; }
};

TEST_F(KitOverlapped, AReadThatFindsFramesCompletesAtOnce) {
    post(0x10);
    FrameRecordX records[4];
    int32_t count = 4;
    ASSERT_EQ(OPS.readX(&block, records, &count, request), QELVA_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(records[0].id, 0x10u);
    // Internal holds the request's result and InternalHigh the bytes moved, here one record.
    EXPECT_EQ(view().Internal, QELVA_SUCCESS);
    EXPECT_EQ(view().InternalHigh, sizeof(FrameRecordX));
    int32_t collected = -1;
    EXPECT_EQ(OPS.getOverlappedResultX(&block, request, &collected, 0), QELVA_SUCCESS);
    EXPECT_EQ(collected, 1);
}

TEST_F(KitOverlapped, APendingReadCompletesOnARequestThread) {
    FrameRecord records[2];
    int32_t count = 2;
    ASSERT_EQ(OPS.read(&block, records, &count, request), QELVA_IO_PENDING);
    EXPECT_EQ(count, 0);
    int32_t collected = -1;
    // A last argument of 0 asks without waiting, so an unfinished request answers
    // QELVA_IO_INCOMPLETE; with 1 the call below waits for the end.
    EXPECT_EQ(OPS.getOverlappedResult(&block, request, &collected, 0), QELVA_IO_INCOMPLETE);
    EXPECT_EQ(collected, 0);
    post(0x22);
    ASSERT_EQ(OPS.getOverlappedResult(&block, request, &collected, 1), QELVA_SUCCESS);
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(records[0].id, 0x22u);
    // The count is the bytes moved over the record size of the form asked.
    EXPECT_EQ(OPS.getOverlappedResultT(&block, request, &collected, 1), QELVA_SUCCESS);
    // One FrameRecord was moved, so asking in the other form divides its size by that of
    // FrameRecordT and rounds down: 0 when the stamped record is the larger.
    EXPECT_EQ(collected, int32_t(sizeof(FrameRecord) / sizeof(FrameRecordT)));
}

TEST_F(KitOverlapped, AClosedHandleEndsItsPendingReadAsForcedClosed) {
    FrameRecordT records[1];
    int32_t count = 1;
    ASSERT_EQ(OPS.readT(&block, records, &count, request), QELVA_IO_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // taken up or not: both end so
    // A read already waiting gets QELVA_INVALID_HANDLE from the bus, yet the request has to end as
    // QELVA_HANDLE_FORCED_CLOSE.
    ASSERT_EQ(OPS.close(&block), QELVA_SUCCESS);
    // The handle is gone: the request is collected past the handle's check.
    int32_t collected = -1;
    EXPECT_EQ(collectRequest(request, &collected, true, sizeof(FrameRecordT)),
              QELVA_HANDLE_FORCED_CLOSE);
    EXPECT_EQ(collected, 0);
}

TEST_F(KitOverlapped, AWriteGoesPartAtOnceAndTheRestWhenThereIsRoom) {
    setFull(true);
    FrameRecord records[3] = {};
    for (uint32_t index = 0; index < 3; ++index)
        records[index].id = 0x100 + index;
    int32_t count = 3;
    ASSERT_EQ(OPS.write(&block, records, &count, request), QELVA_IO_PENDING);
    // trySend has already put 0x100 in the mailbox, but a pending write reports 0. The 3 collected
    // at the end covers both parts.
    EXPECT_EQ(count, 0);
    setFull(false);
    int32_t collected = -1;
    ASSERT_EQ(OPS.getOverlappedResult(&block, request, &collected, 1), QELVA_SUCCESS);
    EXPECT_EQ(collected, 3);
    std::lock_guard<std::mutex> hold(mailbox.lock);
    // A request thread that began again at the first record would put 0x100 in twice.
    EXPECT_EQ(mailbox.ids, (std::deque<uint32_t>{0x100, 0x101, 0x102})); // in order, once each
}

TEST_F(KitOverlapped, CollectingChecksTheRecordAndTheHandle) {
    int32_t collected = -1;
    EXPECT_EQ(OPS.getOverlappedResult(&block, nullptr, &collected, 0), QELVA_INVALID_PARAMETER);
    // Makes the record look like a running request although the kit started none on it, so the
    // field alone must not be taken as proof.
    record.Internal = REQUEST_RUNNING;
    EXPECT_EQ(OPS.getOverlappedResult(&block, request, &collected, 0), QELVA_INVALID_PARAMETER)
        << "a record no request of the plug-in runs on";
    {
        std::lock_guard<std::mutex> hold(mailbox.lock);
        mailbox.open = false;
    }
    // The same record now gives another result: the handle is checked before the record is.
    EXPECT_EQ(OPS.getOverlappedResult(&block, request, &collected, 0), QELVA_INVALID_HANDLE);
    EXPECT_EQ(collected, 0);
}

} // namespace
