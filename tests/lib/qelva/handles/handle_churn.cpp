/*
 * Stresses handle reuse by letting opener threads open and close handles while caller threads keep
 * using the same values, live or stale. An opener records each new handle in a locked set, puts
 * its value in a ring of atomics, yields, takes it out of the set and closes it. Callers draw
 * values from the ring without locking and report any result outside the allowed ones. The run
 * ends at the deadline or when the last opener is done, and the outcome is read only after all
 * threads have been joined.
 */
#include "handle_churn.h"

#include "handles/handle_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qelva::test {
namespace {

using Clock = std::chrono::steady_clock;

// The values handed out last, open or not; callers take mostly the newest.
constexpr size_t publishedValues = 128;
constexpr uint32_t freeBlocksLeft = 4;

// Good for one run: the deadline starts in the constructor, and neither stop_ nor the counters are
// ever reset.
class Churn {
  public:
    Churn(const ChurnPlan &plan, const std::set<QelvaResult> &alsoAllowed)
        : plan_(plan), alsoAllowed_(alsoAllowed), published_(publishedValues),
          end_(Clock::now() + std::chrono::milliseconds(plan.millisecondsAtMost)) {
        // Null marks a slot that no opener has filled yet; call() skips those.
        for (auto &value : published_)
            value.store(nullptr);
    }

    ChurnOutcome run() {
        // Only a few free blocks are left to the openers, so that blocks are
        // handed out again at once and callers reach them in every state.
        std::vector<HandleBlock *> held;
        // The surplus blocks are taken before any thread starts and given back only after the
        // joins, so the openers cannot get them during the churn.
        while (qelva::handleBlocksFree() > freeBlocksLeft)
            held.push_back(qelva::acquireHandleBlock());
        std::vector<std::thread> threads;
        for (int i = 0; i < plan_.openers; ++i)
            threads.emplace_back([this] { openAndClose(); });
        for (int i = 0; i < plan_.callers; ++i)
            threads.emplace_back([this, i] { call(i); });
        // The joins must come before outcome_ is returned, because it is read there without lock_.
        for (std::thread &thread : threads)
            thread.join();
        for (HandleBlock *block : held)
            qelva::releaseHandleBlock(block);
        outcome_.calls = calls_.load();
        return outcome_;
    }

  private:
    bool timeLeft() const { return Clock::now() < end_ && !stop_.load(); }

    void openAndClose() {
        for (int cycle = 0; cycle < plan_.cyclesPerOpener && timeLeft(); ++cycle) {
            QelvaHandle handle = nullptr;
            QelvaResult opened = canOpen(plan_.net, 0, 64, 64, 0, 0, &handle);
            // canOpen runs outside the lock so that openers really overlap; the lock covers only
            // the bookkeeping. The cycle count includes failed opens, and the continue below
            // releases the lock through the destructor.
            std::unique_lock<std::mutex> hold(lock_);
            ++outcome_.cycles;
            if (opened != QELVA_SUCCESS) {
                ++outcome_.openFailures;
                continue;
            }
            // insert() reports false when the value is already in the set, which means two openers
            // hold the same handle at once.
            if (!open_.insert(handle).second)
                ++outcome_.reusedWhileOpen;
            hold.unlock();
            published_[next_.fetch_add(1) % published_.size()].store(handle);
            std::this_thread::yield();
            // The value stays published after the close: callers go on using it.
            hold.lock();
            // The value must leave the set before canClose. Once closed, the block may be handed
            // to another opener at once, and its insert would then be counted as a reuse while
            // open.
            open_.erase(handle);
            // Unlocked before the close because note() takes the same non-recursive mutex.
            hold.unlock();
            QelvaResult closed = canClose(handle);
            if (closed != QELVA_SUCCESS)
                note("canClose", closed);
        }
        // The last opener to finish stops the callers, so they do not spin on until the deadline.
        // Two openers may both see the full count; storing true twice does no harm.
        openersDone_.fetch_add(1);
        if (openersDone_.load() == plan_.openers)
            stop_.store(true);
    }

    void call(int index) {
        // Seeds each caller differently, so the threads walk the ring in different orders. The
        // unsigned arithmetic wraps by design.
        uint32_t turn = uint32_t(index) * 2654435761u;
        while (timeLeft()) {
            // Mostly the newest values, now and then an older one.
            turn = turn * 1664525u + 1013904223u;
            // Bits 8 and 9 choose the range and bits from 12 up choose the distance, since the low
            // bits of such a generator repeat quickly. One draw in four may reach back over the
            // whole ring, the others over the last four values.
            size_t back =
                (turn >> 8) % 4 == 0 ? (turn >> 12) % published_.size() : (turn >> 12) % 4;
            // Adding the ring size keeps the subtraction below from going under zero. With next_
            // at 5, newest is 132: back 0 gives slot 4, the last one claimed, and back 3 gives
            // slot 1.
            size_t newest = next_.load() + published_.size() - 1;
            QelvaHandle handle = published_[(newest - back) % published_.size()].load();
            if (!handle)
                continue;
            uint32_t rate = 0;
            FrameRecord frame{};
            int32_t count = 1;
            StatusRecord status{};
            check("canGetBaudrate", canGetBaudrate(handle, &rate));
            check("canTake", canTake(handle, &frame, &count));
            check("canStatus", canStatus(handle, &status));
            // Relaxed is enough, as the total is read only after the joins.
            calls_.fetch_add(3, std::memory_order_relaxed);
        }
    }

    void check(const char *function, QelvaResult result) {
        if (result == QELVA_SUCCESS || result == QELVA_INVALID_HANDLE || alsoAllowed_.count(result))
            return;
        note(function, result);
    }

    void note(const char *function, QelvaResult result) {
        std::lock_guard<std::mutex> hold(lock_);
        // A set keeps one entry per function and result, so a failure repeated thousands of times
        // stays a single line.
        outcome_.unexpected.insert(std::string(function) + ": " + std::to_string(result));
    }

    ChurnPlan plan_;
    std::set<QelvaResult> alsoAllowed_;
    // Sized once in the constructor and never resized, because atomics can be neither copied nor
    // moved.
    std::vector<std::atomic<QelvaHandle>> published_;
    Clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::atomic<int> openersDone_{0};
    std::atomic<size_t> next_{0};
    std::atomic<long> calls_{0};
    // Guards open_ and the fields of outcome_ that the threads write; the number of calls is kept
    // apart in calls_.
    std::mutex lock_;
    std::set<QelvaHandle> open_;
    ChurnOutcome outcome_;
};

} // namespace

ChurnOutcome runHandleChurn(const ChurnPlan &plan, const std::set<QelvaResult> &alsoAllowed) {
    return Churn(plan, alsoAllowed).run();
}

} // namespace qelva::test
