// Closing handles: while calls are in progress, when close fails, from two
// threads at once; and the refusal of handles that are not live blocks.
#include "recording_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace qelva::test {
namespace {

// Atomic because one test samples the count while calls on other threads may be changing it; a
// plain read would be a data race.
int32_t refCountOf(HandleBlock *block) {
    return __atomic_load_n(&block->refCount, __ATOMIC_RELAXED);
}

TEST(HandleClose, ClosesAnIdleHandleAndFreesItsBlock) {
    RecordingBackend backend;
    // Compared with a starting value and not with zero, since the pool is shared by the whole
    // process and the failed-close test leaves a block allocated.
    uint32_t before = qelva::handleBlocksInUse();
    HandleBlock *handle = openTestHandle(&backend.table());
    EXPECT_EQ(qelva::handleBlocksInUse(), before + 1);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
    EXPECT_EQ(qelva::handleBlocksInUse(), before);
    // The one call is the close. It is still one at the end, so the second close and the stale
    // take were refused before the backend.
    EXPECT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(canClose(handle), QELVA_INVALID_HANDLE) << "a second close";
    int32_t count = 1;
    FrameRecord frame{};
    EXPECT_EQ(canTake(handle, &frame, &count), QELVA_INVALID_HANDLE) << "a stale handle";
    EXPECT_EQ(backend.calls().size(), 1u);
}

// Follows the reference count through a close under a running read: 1 after the open, 2 with the
// reader inside, 1 once canClose has dropped the opening reference, and the block is freed when
// the reader leaves.
TEST(HandleClose, CloseWhileAReaderWaitsLeavesTheBlockToTheLastCallerOut) {
    RecordingBackend backend;
    backend.holdSlot(slotRead);
    backend.setResult(slotRead, 38);
    uint32_t before = qelva::handleBlocksInUse();
    HandleBlock *handle = openTestHandle(&backend.table());
    QelvaResult readResult = 0;
    std::thread reader([&] {
        FrameRecord frame{};
        int32_t count = 1;
        readResult = canRead(handle, &frame, &count, nullptr);
    });
    // Waits until the read is inside the backend. Without this the close could win, and canRead
    // would be refused instead of holding the block.
    backend.waitUntilHeld(1);
    EXPECT_EQ(refCountOf(handle), 2);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS) << "close runs at once";
    EXPECT_EQ(qelva::handleBlocksInUse(), before + 1) << "the reader still holds the block";
    EXPECT_EQ(refCountOf(handle), 1);
    int32_t count = 1;
    FrameRecord frame{};
    EXPECT_EQ(canTake(handle, &frame, &count), QELVA_INVALID_HANDLE) << "no new call enters";
    backend.release();
    // The join makes readResult readable and ensures the reader has let go of the block before the
    // pool is counted.
    reader.join();
    EXPECT_EQ(readResult, 38u);
    EXPECT_EQ(qelva::handleBlocksInUse(), before) << "the reader freed it on its way out";
}

// The caller gets the backend's error, but the handle is dead all the same: later calls are
// refused and do not retry the close. The block is not returned to the pool, so its memory is not
// handed out again.
TEST(HandleClose, AFailedCloseAbandonsTheBlock) {
    RecordingBackend backend;
    backend.setResult(slotClose, 5);
    uint32_t before = qelva::handleBlocksInUse();
    HandleBlock *handle = openTestHandle(&backend.table());
    EXPECT_EQ(canClose(handle), 5u);
    EXPECT_EQ(canClose(handle), QELVA_INVALID_HANDLE);
    StatusRecord status{};
    EXPECT_EQ(canStatus(handle, &status), QELVA_INVALID_HANDLE);
    EXPECT_EQ(refCountOf(handle), 1) << "the opening reference is never dropped";
    EXPECT_EQ(qelva::handleBlocksInUse(), before + 1) << "the block stays allocated";
    EXPECT_EQ(backend.calls().size(), 1u);
}

// Either thread may win, so both outcomes are accepted: 0 for the winner and 6 for the other. The
// backend is new in each round, so one recorded call means one close, and each thread writes only
// its own result.
TEST(HandleClose, OfTwoThreadsClosingOneHandleExactlyOneCloses) {
    for (int round = 0; round < 200; ++round) {
        RecordingBackend backend;
        HandleBlock *handle = openTestHandle(&backend.table());
        QelvaResult results[2] = {};
        std::thread first([&] { results[0] = canClose(handle); });
        std::thread second([&] { results[1] = canClose(handle); });
        first.join();
        second.join();
        EXPECT_EQ(backend.calls().size(), 1u) << "close is called once";
        EXPECT_TRUE((results[0] == 0 && results[1] == 6) || (results[0] == 6 && results[1] == 0));
    }
}

TEST(HandleClose, CallsRacingACloseEitherRunOrGetInvalidHandleAndNeverResurrect) {
    RecordingBackend backend;
    uint32_t before = qelva::handleBlocksInUse();
    for (int round = 0; round < 100; ++round) {
        HandleBlock *handle = openTestHandle(&backend.table());
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([handle] {
                for (int i = 0; i < 50; ++i) {
                    int32_t count = 1;
                    FrameRecord frame{};
                    QelvaResult result = canTake(handle, &frame, &count);
                    ASSERT_TRUE(result == 0 || result == 6) << result;
                }
            });
        // Runs while the callers may be anywhere in their loops. Takes that got in first finish
        // normally and later ones get 6. No handle is opened again until the joins below, so a
        // refused value stays refused for the whole round.
        EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
        for (auto &caller : callers)
            caller.join();
    }
    EXPECT_EQ(qelva::handleBlocksInUse(), before) << "every block went back exactly once";
}

// A stale handle hammered while its block is freed and handed out again: the
// stale pins that are taken back never disturb the count of the new handle.
TEST(HandleClose, StalePinsNeverDisturbTheCountOfABlockOpenedAgain) {
    RecordingBackend backend;
    uint32_t before = qelva::handleBlocksInUse();
    HandleBlock *stale = openTestHandle(&backend.table());
    ASSERT_EQ(canClose(stale), QELVA_SUCCESS);
    std::atomic<bool> done{false};
    std::vector<std::thread> hammers;
    for (int t = 0; t < 3; ++t)
        hammers.emplace_back([&] {
            while (!done.load()) {
                int32_t count = 1;
                FrameRecord frame{};
                QelvaResult result = canTake(stale, &frame, &count);
                ASSERT_TRUE(result == 0 || result == 6) << result;
            }
        });
    for (int round = 0; round < 2000; ++round) {
        HandleBlock *fresh = openTestHandle(&backend.table());
        int32_t seen = refCountOf(fresh);
        ASSERT_GE(seen, 1);
        // The upper bound is one opening reference plus one pin for each of the three hammering
        // threads, as a thread makes one call at a time.
        ASSERT_LE(seen, 4) << "only the opening reference and calls in progress";
        ASSERT_EQ(canClose(fresh), QELVA_SUCCESS);
    }
    // Must be set before the joins, since the threads loop until they see it. The pool is counted
    // after them because a late caller may be the one to free the last block.
    done = true;
    for (auto &hammer : hammers)
        hammer.join();
    EXPECT_EQ(qelva::handleBlocksInUse(), before) << "every block went back exactly once";
}

// Values that are not live handles of ours: each gives 6 from every handle
// function, and none is read or written (most would crash if they were).
TEST(HandleTest, RefusesEveryKindOfGarbageWithoutTouchingIt) {
    RecordingBackend backend;
    HandleBlock *live = openTestHandle(&backend.table());
    HandleBlock *closed = openTestHandle(&backend.table());
    ASSERT_EQ(canClose(closed), QELVA_SUCCESS);
    alignas(8) unsigned char forged[64];
    std::memset(forged, 0, sizeof forged);
    // The copy has the right signature, operations and count, so only its address outside the pool
    // can give it away. forgedBlock is kept to compare the bytes afterwards.
    HandleBlock forgedBlock{};
    forgedBlock.signature = HANDLE_MAGIC;
    forgedBlock.ops = &backend.table();
    forgedBlock.refCount = 1;
    std::memcpy(forged, &forgedBlock, sizeof forgedBlock);
    const void *garbage[] = {
        reinterpret_cast<void *>(intptr_t(-1)),
        reinterpret_cast<void *>(uintptr_t(1)),
        reinterpret_cast<void *>(uintptr_t(0x10)),
        reinterpret_cast<void *>(uintptr_t(0x40)), // aligned like a cell
        reinterpret_cast<void *>(uintptr_t(0x1000)),
        reinterpret_cast<void *>(uintptr_t(0xDEADBEEF)),
        reinterpret_cast<void *>(~uintptr_t(0xF)),
        forged,                             // a copy of a live block, outside the pool
        reinterpret_cast<char *>(live) + 1, // inside a block, not its start
        reinterpret_cast<char *>(live) + sizeof(HandleBlock) / 2,
        reinterpret_cast<char *>(live) + sizeof(HandleBlock), // the gap after a block
        closed,                                               // released to the pool
    };
    // Closing the second handle has already been recorded, so the count is taken here and must not
    // move during the loop.
    size_t callsBefore = backend.calls().size();
    for (const void *value : garbage) {
        SCOPED_TRACE(value);
        auto *h = const_cast<void *>(value);
        FrameRecord frame{};
        // An event identifier, so that canSendEvent is refused for the handle and not for the
        // frame.
        frame.id = 0x40000000;
        int32_t count = 1;
        StatusRecord status{};
        uint32_t word = 0;
        EXPECT_EQ(canClose(h), 6u);
        EXPECT_EQ(canTake(h, &frame, &count), 6u);
        EXPECT_EQ(canRead(h, &frame, &count, nullptr), 6u);
        EXPECT_EQ(canSend(h, &frame, &count), 6u);
        // The null buffer does not change the result: the handle is refused whether or not there
        // are frames to send.
        EXPECT_EQ(canWriteT(h, nullptr, &count, nullptr), 6u);
        EXPECT_EQ(canStatus(h, &status), 6u);
        EXPECT_EQ(canIoctl(h, 2, &word), 6u);
        EXPECT_EQ(canIdAdd(h, 1), 6u);
        EXPECT_EQ(canIdRegionAdd(h, 1, &word), 6u);
        EXPECT_EQ(canSendEvent(h, &frame), 6u);
        EXPECT_EQ(canReadEvent(h, &frame, nullptr), 6u);
        EXPECT_EQ(canGetOverlappedResult(h, nullptr, &count, 0), 6u);
        // The collector above clears the count even though it refuses the handle.
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(backend.calls().size(), callsBefore) << "no backend operation was reached";
    EXPECT_EQ(std::memcmp(forged, &forgedBlock, sizeof forgedBlock), 0)
        << "the forgery is untouched";
    // A successful close shows that the refused values, some of them pointing into this very
    // block, did not harm it.
    EXPECT_EQ(canClose(live), QELVA_SUCCESS);
}

// Here the address is a real pool block and only the signature is wrong, which must be enough for
// a refusal. Putting the magic back makes the handle usable again, so the refused calls, canClose
// among them, left the block as it was and the last close can free it.
TEST(HandleTest, ABlockWhoseSignatureIsNotTheMagicIsRefused) {
    RecordingBackend backend;
    HandleBlock *handle = openTestHandle(&backend.table());
    const uint32_t signatures[] = {0, 0x04E54349, 0x48434E04, 0xFFFFFFFF};
    for (uint32_t signature : signatures) {
        qelva::storeSignature(handle, signature);
        int32_t count = 1;
        FrameRecord frame{};
        EXPECT_EQ(canTake(handle, &frame, &count), 6u);
        EXPECT_EQ(canClose(handle), 6u);
    }
    EXPECT_EQ(backend.calls().size(), 0u);
    qelva::storeSignature(handle, HANDLE_MAGIC);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

// No handle is closed until all 300 are open, so the pool must supply 300 blocks at the same time
// and cannot get by with reusing a few.
TEST(HandlePool, ReusesReleasedBlocksAndGrowsWhenFull) {
    RecordingBackend backend;
    std::vector<HandleBlock *> handles;
    for (int i = 0; i < 300; ++i) {
        handles.push_back(openTestHandle(&backend.table()));
        EXPECT_TRUE(qelva::isPoolBlock(handles.back()));
        EXPECT_EQ(handles.back()->hostTag, 0u) << "handed out zero-filled";
        EXPECT_EQ(handles.back()->pluginExtension, nullptr);
        handles.back()->hostTag = 128;
    }
    for (HandleBlock *handle : handles)
        EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

} // namespace
} // namespace qelva::test
