// Closing a handle while other threads are inside calls on it: the close
// ends the requests waiting in the driver, the last caller out frees the
// block, and no request reaches the device once it has been cleaned up.
#include "transfer_fixture.h"

#include "handles/handle_pool.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qelva::test {
namespace {

// The control codes of the requests that canRead, canWrite and canSend make. The standing answers
// set with onCode() are keyed by them, so they must match what those calls send.
constexpr uint32_t readCode = 0x8000202C;
constexpr uint32_t writeCode = 0x8000201C;
constexpr uint32_t sendCode = 0x80002018;

// The load is atomic because callers on other threads change the count as they enter and leave.
// One test also reads it after the last release, so the block's memory must still be readable
// then.
int32_t refCountOf(QelvaHandle handle) {
    return __atomic_load_n(&static_cast<HandleBlock *>(handle)->refCount, __ATOMIC_ACQUIRE);
}

// A call racing with a close may finish before it, be refused on entry, or be ended while it waits
// in the driver. Any other result means the race leaked into the caller's view.
bool isCloseResult(QelvaResult result) {
    return result == QELVA_SUCCESS || result == QELVA_INVALID_HANDLE ||
           result == QELVA_HANDLE_FORCED_CLOSE;
}

TEST_F(DeviceHandleTest, CloseReleasesAReaderBlockedOnAnotherThread) {
    driver->onCode(readCode).pendUntilClose();
    QelvaResult readResult = QELVA_UNKNOWN;
    int32_t readCount = 4;
    std::thread reader([&] {
        FrameRecord frames[4];
        readResult = canRead(handle, frames, &readCount, nullptr);
    });
    // The read must have reached the driver before the close. A later read would be refused with
    // QELVA_INVALID_HANDLE, and the forced-close result expected below would not appear.
    ASSERT_TRUE(driver->waitForWaiting(1));
    // The close may fall before or after the reader reaches its wait: the
    // record carries the driver's result either way.
    EXPECT_EQ(refCountOf(handle), 2) << "the reader holds the block";

    EXPECT_EQ(closeHandle(), QELVA_SUCCESS) << "close does not wait for the reader";
    // From here the handle must refuse new calls, even though the reader may still be on its way
    // out and holding the block.
    FrameRecord frame{};
    int32_t count = 1;
    EXPECT_EQ(canRead(handle, &frame, &count, nullptr), QELVA_INVALID_HANDLE);
    EXPECT_EQ(canStatus(handle, reinterpret_cast<StatusRecord *>(&frame)), QELVA_INVALID_HANDLE);
    // The reader's thread writes readResult and readCount, so they may be read only after the
    // join. The block is also certain to be released only once that call has returned.
    reader.join();

    EXPECT_EQ(readResult, QELVA_HANDLE_FORCED_CLOSE);
    EXPECT_EQ(readCount, 0);
    EXPECT_EQ(refCountOf(handle), 0);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "freed by the last caller out";
    EXPECT_EQ(driver->cleanups(), 1u);
    EXPECT_EQ(driver->requests().size(), 1u) << "only the reader's request";
}

TEST_F(DeviceHandleTest, CloseEndsEveryKindOfWaitingRequest) {
    driver->onCode(readCode).pendUntilClose();
    driver->onCode(writeCode).pendUntilClose();
    CallerRecord record;
    FrameRecord buffer[2] = {};
    int32_t count = 2;
    // This request returns at once and stays pending on the caller's record, while the read below
    // blocks its own thread. Together they make the two waiting requests that the close has to
    // end.
    EXPECT_EQ(canWrite(handle, buffer, &count, record.get()), QELVA_IO_PENDING);
    QelvaResult readResult = QELVA_UNKNOWN;
    std::thread reader([&] {
        FrameRecord frames[2];
        int32_t readCount = 2;
        readResult = canRead(handle, frames, &readCount, nullptr);
    });
    ASSERT_TRUE(driver->waitForWaiting(2));
    EXPECT_EQ(closeHandle(), QELVA_SUCCESS);
    reader.join();
    EXPECT_EQ(readResult, QELVA_HANDLE_FORCED_CLOSE);
    EXPECT_EQ(driver->waitingCount(), 0u);
    // A timeout of 0 only asks whether the event is already signalled, so the test fails instead
    // of hanging if the close left the request unfinished.
    EXPECT_EQ(qelva::os::WaitForSingleObject(
                  reinterpret_cast<qelva::os::OVERLAPPED *>(record.get())->hEvent, 0),
              qelva::os::WAIT_OBJECT_0)
        << "the caller's record completed";
    EXPECT_EQ(reinterpret_cast<qelva::os::OVERLAPPED *>(record.get())->Internal,
              uintptr_t(QELVA_HANDLE_FORCED_CLOSE));
}

// Readers block until the close; writers and senders keep going until the
// handle refuses them. Run many times so that the close falls at every point
// of the calls in progress.
TEST_F(DeviceHandleTest, ManyCallersAndACloseOnOneHandle) {
    // The fixture's own handle is closed first, so that the block count at the end of each round
    // can return to blocksBefore.
    ASSERT_EQ(closeHandle(), QELVA_SUCCESS);
    driver->onCode(readCode).pendUntilClose();
    driver->onCode(writeCode).count(16);
    driver->onCode(sendCode).count(32);
    constexpr int rounds = 25;
    constexpr int readers = 3;
    constexpr int writers = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        driver->clearRequests();
        QelvaHandle shared = openAnother();
        ASSERT_NE(shared, nullptr);
        // Opening leaves a request of the new device instance last in the list. Its instance
        // number later tells this round's requests apart from others.
        const uint64_t instance = driver->requests().back().instance;
        std::atomic<int> unexpected{0};
        std::atomic<int> writes{0};
        // Called from all the threads at once, hence the atomic counter. The threads only count,
        // and the main thread checks the total after the joins.
        auto note = [&](QelvaResult result) {
            if (!isCloseResult(result))
                ++unexpected;
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i)
            threads.emplace_back([&] {
                FrameRecord frames[4];
                for (;;) {
                    int32_t count = 4;
                    QelvaResult result = canRead(shared, frames, &count, nullptr);
                    note(result);
                    if (result != QELVA_SUCCESS)
                        return;
                }
            });
        for (int i = 0; i < writers; ++i)
            threads.emplace_back([&, i] {
                FrameRecord frames[2] = {};
                for (;;) {
                    int32_t count = 2;
                    // Odd writers send and even ones write, so two of the four threads use each
                    // call.
                    QelvaResult result = i % 2 ? canSend(shared, frames, &count)
                                               : canWrite(shared, frames, &count, nullptr);
                    note(result);
                    ++writes;
                    // The loop has no other end: each writer keeps calling until the close makes
                    // the handle refuse it.
                    if (result != QELVA_SUCCESS)
                        return;
                }
            });
        // All three readers must be waiting in the driver, so that every round's close has blocked
        // requests to end.
        ASSERT_TRUE(driver->waitForWaiting(readers));
        // The close is held back until 0, 20, 40 or 60 writes have been made, depending on the
        // round, so it does not keep falling at the same point of the writers' work. Round 5, for
        // example, waits for 20 * (5 % 4) = 20.
        while (writes.load() < 20 * (round % 4))
            std::this_thread::yield();
        QelvaResult closeResult = canClose(shared);
        // Taken after canClose() has returned, while other threads may still be running. Any
        // request of this instance recorded from this index on reached the device too late.
        size_t recordedAtClose = driver->requests().size();
        for (std::thread &t : threads)
            t.join();

        EXPECT_EQ(closeResult, QELVA_SUCCESS);
        EXPECT_EQ(unexpected.load(), 0) << "every result is 0, 6 or 38";
        std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
        size_t afterCleanup = 0;
        // The comparison adds 1 for a request of this round's instance and 0 for any other.
        for (size_t i = recordedAtClose; i < seen.size(); ++i)
            afterCleanup += seen[i].instance == instance;
        EXPECT_EQ(afterCleanup, 0u) << "no request reaches the device after its cleanup";
        EXPECT_EQ(driver->waitingCount(), 0u);
        EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
    }
}

} // namespace
} // namespace qelva::test
