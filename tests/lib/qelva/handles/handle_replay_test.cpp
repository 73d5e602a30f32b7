// Exact replays of the interleavings of callers, closers and openers on one
// handle block, driven through the handle layer's test seams: each actor is a
// thread that the test stops at a chosen point and lets go again.
#include "recording_backend.h"

#include "handles/test_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qelva::test {
namespace {

using qelva::seam::Point;

// A net without a device object; no plug-in is configured in this program.
constexpr uint32_t netWithoutDevice = 0xC7;
constexpr auto deadline = std::chrono::seconds(10);

class Actor;
thread_local Actor *currentActor = nullptr;

// A thread running one call, stopped at the point asked for.
class Actor {
  public:
    explicit Actor(std::function<QelvaResult()> call) : call_(std::move(call)) {}
    ~Actor() {
        if (thread_.joinable()) {
            runToEnd();
            thread_.join();
        }
    }

    // Starts the call; true when it stopped at `point`, false when it ended
    // without reaching it.
    bool startUntil(Point point) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopAt_ = point;
            stopping_ = true;
        }
        thread_ = std::thread([this] {
            currentActor = this;
            QelvaResult result = call_();
            std::lock_guard<std::mutex> hold(lock_);
            result_ = result;
            done_ = true;
            changed_.notify_all();
        });
        return waitForStopOrEnd();
    }
    // Lets the stopped call go on to the next `point`.
    bool resumeUntil(Point point) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopAt_ = point;
            stopping_ = true;
            parked_ = false;
        }
        changed_.notify_all();
        return waitForStopOrEnd();
    }
    // Lets the call run to its end; its result.
    QelvaResult runToEnd() {
        std::unique_lock<std::mutex> hold(lock_);
        stopping_ = false;
        parked_ = false;
        changed_.notify_all();
        bool ended = changed_.wait_for(hold, deadline, [this] { return done_; });
        EXPECT_TRUE(ended) << "the call did not end";
        return result_;
    }
    HandleBlock *stoppedBlock() const { return block_; }

    static void hook(Point point, HandleBlock *block) {
        if (currentActor)
            currentActor->reached(point, block);
    }

  private:
    void reached(Point point, HandleBlock *block) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!stopping_ || point != stopAt_)
            return;
        parked_ = true;
        block_ = block;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !parked_; });
    }
    bool waitForStopOrEnd() {
        std::unique_lock<std::mutex> hold(lock_);
        bool settled = changed_.wait_for(hold, deadline, [this] { return parked_ || done_; });
        EXPECT_TRUE(settled) << "the call neither stopped nor ended";
        return parked_;
    }

    std::function<QelvaResult()> call_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    Point stopAt_ = Point::afterHandleTest;
    bool stopping_ = false;
    bool parked_ = false;
    bool done_ = false;
    QelvaResult result_ = 0xFFFFFFFFu;
    HandleBlock *block_ = nullptr;
};

class HandleReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        qelva::seam::setHook(&Actor::hook);
        blocksBefore = qelva::handleBlocksInUse();
    }
    void TearDown() override {
        qelva::seam::setHook(nullptr);
        EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "every block went back once";
    }

    // Makes `block`, the block released last, the next one the pool hands
    // out: takes every free block queued before it, then queues them behind.
    static void makeNextFree(HandleBlock *block) {
        std::vector<HandleBlock *> held;
        while (qelva::handleBlocksFree() > 1) {
            held.push_back(qelva::acquireHandleBlock());
            ASSERT_NE(held.back(), block) << "the block released last waits longest";
        }
        for (HandleBlock *other : held)
            qelva::releaseHandleBlock(other);
    }

    static QelvaResult takeOn(HandleBlock *handle) {
        FrameRecord frame{};
        int32_t count = 1;
        return canTake(handle, &frame, &count);
    }
    static QelvaResult openWithoutDevice() {
        QelvaHandle handle = nullptr;
        return canOpen(netWithoutDevice, 0, 16, 16, 0, 0, &handle);
    }

    uint32_t blocksBefore = 0;
};

// Two calls passed the handle test before the close ran to its end. Neither
// may pin the released block, call its backend, or release it a second time.
TEST_F(HandleReplay, CallsThatTestedBeforeACloseNeverPinTheReleasedBlock) {
    RecordingBackend backend;
    HandleBlock *handle = openTestHandle(&backend.table());
    Actor first([&] { return takeOn(handle); });
    Actor second([&] { return takeOn(handle); });
    ASSERT_TRUE(first.startUntil(Point::afterHandleTest));
    ASSERT_TRUE(second.startUntil(Point::afterHandleTest));

    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "the close released the block";

    // The first caller reads the count of the released block; the second then
    // tries its pin, and the first goes on after it.
    first.resumeUntil(Point::pinning);
    bool secondPinned = second.resumeUntil(Point::beforeCall);
    EXPECT_FALSE(secondPinned) << "a pin succeeded on a released block";
    EXPECT_EQ(first.runToEnd(), QELVA_INVALID_HANDLE);
    EXPECT_EQ(second.runToEnd(), QELVA_INVALID_HANDLE);
    EXPECT_EQ(backend.calls().size(), 1u) << "only the close reached the backend";
    EXPECT_EQ(__atomic_load_n(&handle->refCount, __ATOMIC_RELAXED), 0);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);

    // The block is in the free queue once: two openings get two blocks.
    HandleBlock *reopened[3];
    for (HandleBlock *&block : reopened)
        block = openTestHandle(&backend.table());
    EXPECT_NE(reopened[0], reopened[1]);
    EXPECT_NE(reopened[1], reopened[2]);
    EXPECT_NE(reopened[0], reopened[2]);
    for (HandleBlock *block : reopened)
        EXPECT_EQ(canClose(block), QELVA_SUCCESS);
}

// A call that read the count of a released block overlaps an open that fails
// on the same block: the failed open still frees it, and the call fails.
TEST_F(HandleReplay, AFailedOpenOfAReusedBlockFreesItDespiteAStalePin) {
    RecordingBackend backend;
    HandleBlock *handle = openTestHandle(&backend.table());
    Actor stale([&] { return takeOn(handle); });
    ASSERT_TRUE(stale.startUntil(Point::afterHandleTest));
    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);
    ASSERT_TRUE(stale.resumeUntil(Point::pinning));

    makeNextFree(handle);
    Actor opener([] { return openWithoutDevice(); });
    ASSERT_TRUE(opener.startUntil(Point::openPublished));
    ASSERT_EQ(opener.stoppedBlock(), handle) << "the open reuses the block";
    EXPECT_EQ(opener.runToEnd(), QELVA_NET_NOT_FOUND);
    EXPECT_EQ(stale.runToEnd(), QELVA_INVALID_HANDLE);
    EXPECT_EQ(__atomic_load_n(&handle->refCount, __ATOMIC_RELAXED), 0);
    EXPECT_EQ(backend.calls().size(), 1u);
}

// A call on a value whose block an open has just taken again finds a complete
// table (the device backend's, with no device object) and never the old one.
TEST_F(HandleReplay, AStaleCallDuringAnOpenFindsACompleteTable) {
    RecordingBackend backend;
    HandleBlock *handle = openTestHandle(&backend.table());
    uint32_t rate = 0;
    Actor stale([&] { return canGetBaudrate(handle, &rate); });
    ASSERT_TRUE(stale.startUntil(Point::afterHandleTest));
    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);

    makeNextFree(handle);
    Actor opener([] { return openWithoutDevice(); });
    ASSERT_TRUE(opener.startUntil(Point::openPublished));
    ASSERT_EQ(opener.stoppedBlock(), handle);

    // The stale call passes the signature and the pin of the new opening.
    QelvaResult staleResult = stale.runToEnd();
    EXPECT_EQ(staleResult, QELVA_INVALID_HANDLE) << "the request found no device object";
    EXPECT_EQ(backend.calls().size(), 1u) << "the old table is out of reach";
    EXPECT_EQ(opener.runToEnd(), QELVA_NET_NOT_FOUND);
}

// Released blocks are handed out again oldest first.
TEST_F(HandleReplay, ThePoolHandsOutTheBlockReleasedLongestAgo) {
    HandleBlock *released[3];
    for (HandleBlock *&block : released)
        block = qelva::acquireHandleBlock();
    std::vector<HandleBlock *> held;
    while (qelva::handleBlocksFree() > 1)
        held.push_back(qelva::acquireHandleBlock());
    for (HandleBlock *block : released)
        qelva::releaseHandleBlock(block);
    // The block left from before comes first, then the three in their order;
    // the one released last stays until another is queued behind it.
    held.push_back(qelva::acquireHandleBlock());
    EXPECT_EQ(qelva::acquireHandleBlock(), released[0]);
    EXPECT_EQ(qelva::acquireHandleBlock(), released[1]);
    qelva::releaseHandleBlock(released[0]);
    EXPECT_EQ(qelva::acquireHandleBlock(), released[2]);
    qelva::releaseHandleBlock(released[1]);
    qelva::releaseHandleBlock(released[2]);
    for (HandleBlock *block : held)
        qelva::releaseHandleBlock(block);
}

} // namespace
} // namespace qelva::test
