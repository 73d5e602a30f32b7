// The rings between dump's readers and its writer: every record arrives
// once and in order however the ring wraps, a reader finds no room while the
// writer is a whole ring behind, and the writer ends only when the rings are
// empty after the close.
#include "batch_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace qelva::test {

using namespace qelva::tool;

namespace {

using std::chrono::microseconds;

TEST(RecordRing, RoomEndsAtTheWrapAndWhenFull) {
    RecordRing ring(10);
    size_t room = 0;
    FrameRecordX *first = ring.room(room);
    EXPECT_EQ(room, 10u);
    first[0].id = 1;
    ring.publish(7);
    size_t ready = 0;
    const FrameRecordX *oldest = ring.ready(ready);
    EXPECT_EQ(ready, 7u);
    EXPECT_EQ(oldest, first);
    ring.room(room);
    EXPECT_EQ(room, 3u); // up to the end of the ring
    ring.publish(3);
    ring.room(room);
    EXPECT_EQ(room, 0u); // full until the writer releases
    ring.release(4);
    FrameRecordX *wrapped = ring.room(room);
    EXPECT_EQ(room, 4u);
    EXPECT_EQ(wrapped, first);
    ring.ready(ready);
    EXPECT_EQ(ready, 6u); // the rest up to the end; the wrapped part next
    ring.publish(2);
    ring.release(6);
    EXPECT_EQ(ring.ready(ready), first);
    EXPECT_EQ(ready, 2u);
    EXPECT_FALSE(ring.empty());
    ring.release(2);
    EXPECT_TRUE(ring.empty());
}

TEST(BatchQueue, AReaderWaitsOnlyUntilItsWaitRunsOut) {
    BatchQueue queue(1, 8);
    size_t room = 0;
    ASSERT_NE(queue.room(0, room, microseconds(0)), nullptr);
    queue.publish(0, room);
    EXPECT_EQ(queue.room(0, room, microseconds(2000)), nullptr);
    EXPECT_EQ(room, 0u);
}

TEST(BatchQueue, TheWriterEndsWithTheRingsEmptyAfterTheClose) {
    BatchQueue queue(2, 16);
    EXPECT_TRUE(queue.awaitRecords(microseconds(1000))); // nothing yet: time to flush
    size_t room = 0;
    queue.room(1, room, microseconds(0));
    queue.publish(1, 3);
    queue.close();
    EXPECT_TRUE(queue.awaitRecords(microseconds(1000))); // closed, but records wait
    size_t ready = 0;
    queue.ring(1).ready(ready);
    EXPECT_EQ(ready, 3u);
    queue.ring(1).release(ready);
    EXPECT_FALSE(queue.awaitRecords(microseconds(1000)));
}

// Two readers publishing numbered records in pieces of any size, a writer
// taking them as they come and sleeping between: each net's numbers arrive
// complete and in order. Bounded: each reader publishes a fixed count.
TEST(BatchQueue, EveryRecordOnceAndInOrder) {
    constexpr uint32_t EACH = 200000;
    constexpr size_t NETS = 2;
    BatchQueue queue(NETS, 1000);
    auto reader = [&queue](size_t net) {
        std::mt19937 random(uint32_t(net + 1));
        uint32_t next = 0;
        while (next < EACH) {
            size_t room = 0;
            FrameRecordX *into = queue.room(net, room, microseconds(100000));
            if (into == nullptr)
                continue;
            size_t count = std::min<size_t>({room, 1 + random() % 300, EACH - next});
            for (size_t at = 0; at < count; ++at)
                into[at].id = next++;
            queue.publish(net, count);
            if (random() % 64 == 0) // now and then the writer finds nothing and sleeps
                std::this_thread::sleep_for(microseconds(random() % 30000));
        }
    };
    std::vector<uint32_t> expected(NETS, 0);
    bool inOrder = true;
    std::thread writer([&] {
        while (queue.awaitRecords(microseconds(5000)))
            for (size_t net = 0; net < NETS; ++net) {
                size_t count = 0;
                const FrameRecordX *records = queue.ring(net).ready(count);
                for (size_t at = 0; at < count; ++at)
                    inOrder = inOrder && records[at].id == expected[net]++;
                queue.ring(net).release(count);
            }
    });
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    queue.close();
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected, std::vector<uint32_t>(NETS, EACH));
}

} // namespace

} // namespace qelva::test
