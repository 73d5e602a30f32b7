/*
 * Passes frame records from reader threads to one writer, a ring per reader. A reader fills what
 * room() gives and calls publish(); the writer waits in awaitRecords(), then takes ready() and
 * calls release(). Each counter is changed by one side only, so records move without the mutex,
 * which serves just to wake a sleeping writer.
 */
#include "batch_queue.h"

#include <algorithm>
#include <thread>

namespace qelva::tool {

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// How long a writer naps between looks while records may still come, and for
// how long it naps before it sleeps until a reader wakes it.
constexpr microseconds WRITER_NAP(250);
constexpr microseconds NAPPING(20000);
// A reader whose ring is full looks again after this long.
constexpr microseconds READER_NAP(100);

} // namespace

RecordRing::RecordRing(size_t capacity) : slots_(new FrameRecordX[capacity]), capacity_(capacity) {}

// The counters only grow, and the modulo turns them into slots. With capacity 8, published 13 and
// released 7, six slots are used and the next is slot 5, so count is min(2, 3) = 2.
FrameRecordX *RecordRing::room(size_t &count) {
    uint64_t published = published_.load(std::memory_order_relaxed);
    // Acquire pairs with the store in release(): the writer is done with a slot before it is
    // filled again.
    uint64_t used = published - released_.load(std::memory_order_acquire);
    size_t start = size_t(published % capacity_);
    count = std::min(capacity_ - size_t(used), capacity_ - start);
    return slots_.get() + start;
}

void RecordRing::publish(size_t count) {
    // Sequentially consistent: a writer going to sleep sees these records, or
    // the reader sees that it sleeps.
    published_.fetch_add(count);
}

const FrameRecordX *RecordRing::ready(size_t &count) const {
    uint64_t released = released_.load(std::memory_order_relaxed);
    uint64_t waiting = published_.load() - released;
    size_t start = size_t(released % capacity_);
    // Records that run past the end come in two pieces: with capacity 8, released 7 and 6 waiting,
    // this gives 1, and after its release the next call gives 5 from slot 0.
    count = std::min(size_t(waiting), capacity_ - start);
    return slots_.get() + start;
}

void RecordRing::release(size_t count) {
    released_.store(released_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

bool RecordRing::empty() const {
    return published_.load() == released_.load(std::memory_order_relaxed);
}

BatchQueue::BatchQueue(size_t rings, size_t capacityEach) {
    for (size_t index = 0; index < rings; ++index)
        rings_.push_back(std::make_unique<RecordRing>(capacityEach));
}

FrameRecordX *BatchQueue::room(size_t ring, size_t &count, microseconds wait) {
    steady_clock::time_point until = steady_clock::now() + wait;
    for (;;) {
        FrameRecordX *at = rings_[ring]->room(count);
        if (count > 0)
            return at;
        // Checked after the look at the ring, so a wait of 0 still gets one try.
        if (steady_clock::now() >= until)
            return nullptr;
        std::this_thread::sleep_for(READER_NAP);
    }
}

void BatchQueue::publish(size_t ring, size_t count) {
    rings_[ring]->publish(count);
    if (writerSleeping_.load()) {
        // The lock keeps the notification from falling between the writer's check and its wait,
        // where it would be lost.
        std::lock_guard<std::mutex> hold(lock_);
        rung_.notify_one();
    }
}

bool BatchQueue::anyReady() const {
    for (const auto &ring : rings_)
        if (!ring->empty())
            return true;
    return false;
}

bool BatchQueue::awaitRecords(microseconds idle) {
    steady_clock::time_point start = steady_clock::now();
    for (;;) {
        steady_clock::time_point now = steady_clock::now();
        if (anyReady()) {
            lastRecords_ = now;
            return true;
        }
        // The rings are looked at again for records published between the check above and the
        // close.
        if (closed_.load())
            return anyReady(); // no reader publishes after the close
        if (now - start >= idle)
            return true;
        steady_clock::duration left = idle - (now - start);
        if (now - lastRecords_ < NAPPING) {
            std::this_thread::sleep_for(std::min<steady_clock::duration>(WRITER_NAP, left));
            continue;
        }
        std::unique_lock<std::mutex> held(lock_);
        // Set before the predicate looks at the rings: a publish() that misses this flag has
        // records the predicate sees.
        writerSleeping_.store(true);
        rung_.wait_for(held, left, [&] { return closed_.load() || anyReady(); });
        writerSleeping_.store(false);
    }
}

void BatchQueue::close() {
    closed_.store(true);
    std::lock_guard<std::mutex> hold(lock_);
    rung_.notify_all();
}

} // namespace qelva::tool
