// Events: manual and auto reset, initial state, waits with and without a
// time limit, wake-ups across threads.
#include "os_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ostest::EmuTest;

// Checks how events hold and give up their signal, on one thread and across several. The
// table-driven test reads the state with waits of 0 ms, which return at once; on an auto-reset
// event such a wait also takes the signal, so the order of the checks matters. The threaded tests
// use infinite waits and depend on SetEvent to end them, so a lost signal shows as a hang, not as
// a failed check.
class EventTest : public EmuTest {};

struct EventCase {
    const char *intent;
    qos::BOOL manualReset;
    qos::BOOL initialState;
    qos::DWORD firstWait;  // wait result at once
    qos::DWORD secondWait; // and right after
};

const EventCase eventCases[] = {
    {"manual, signalled, stays signalled", qos::TRUE, qos::TRUE, qos::WAIT_OBJECT_0,
     qos::WAIT_OBJECT_0},
    {"manual, clear", qos::TRUE, qos::FALSE, qos::WAIT_TIMEOUT, qos::WAIT_TIMEOUT},
    {"auto, signalled, one waiter passes", qos::FALSE, qos::TRUE, qos::WAIT_OBJECT_0,
     qos::WAIT_TIMEOUT},
    {"auto, clear", qos::FALSE, qos::FALSE, qos::WAIT_TIMEOUT, qos::WAIT_TIMEOUT},
};

TEST_F(EventTest, InitialStateAndReset) {
    for (const EventCase &c : eventCases) {
        SCOPED_TRACE(c.intent);
        qos::HANDLE event = qos::CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(event, nullptr);
        // The first wait can change what the second sees. An auto-reset event created signalled
        // gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, while a manual one gives WAIT_OBJECT_0 twice.
        EXPECT_EQ(qos::WaitForSingleObject(event, 0), c.firstWait);
        EXPECT_EQ(qos::WaitForSingleObject(event, 0), c.secondWait);
        EXPECT_TRUE(qos::SetEvent(event));
        EXPECT_EQ(qos::WaitForSingleObject(event, 0), qos::WAIT_OBJECT_0);
        // For an auto-reset event the wait above has already cleared the signal, so this also
        // checks that resetting a clear event succeeds.
        EXPECT_TRUE(qos::ResetEvent(event));
        EXPECT_EQ(qos::WaitForSingleObject(event, 0), qos::WAIT_TIMEOUT);
        EXPECT_TRUE(qos::CloseHandle(event));
    }
}

TEST_F(EventTest, TimedWaitEndsAfterItsTime) {
    qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qos::WaitForSingleObject(event, 30), qos::WAIT_TIMEOUT);
    // Just the lower bound is checked, as a busy machine can wake the thread much later than 30
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    qos::CloseHandle(event);
}

TEST_F(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
    for (qos::BOOL manual : {qos::TRUE, qos::FALSE}) {
        qos::HANDLE event = qos::CreateEventA(nullptr, manual, qos::FALSE, nullptr);
        std::thread setter([event] {
            // The pause makes it likely that the other thread is already waiting. If it is not,
            // the event stays set until the wait comes, and the test still passes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            qos::SetEvent(event);
        });
        EXPECT_EQ(qos::WaitForSingleObject(event, qos::INFINITE), qos::WAIT_OBJECT_0);
        setter.join();
        qos::CloseHandle(event);
    }
}

TEST_F(EventTest, AutoResetReleasesOneWaiterPerSet) {
    qos::HANDLE event = qos::CreateEventA(nullptr, qos::FALSE, qos::FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (qos::WaitForSingleObject(event, qos::INFINITE) == qos::WAIT_OBJECT_0)
                woken.fetch_add(1);
        });
    for (int i = 1; i <= 3; ++i) {
        qos::SetEvent(event);
        // An event holds one signal, not a count. Setting it again before a waiter has taken the
        // last signal would merge the two, and one of the three waiters would sleep for good.
        while (woken.load() < i)
            std::this_thread::yield();
        // Shows that the woken waiter used up the signal. It has to come after the loop above, or
        // this wait could take the signal itself.
        EXPECT_EQ(qos::WaitForSingleObject(event, 0), qos::WAIT_TIMEOUT);
    }
    for (std::thread &w : waiters)
        w.join();
    qos::CloseHandle(event);
}

TEST_F(EventTest, NamedEventsAndClosedEventsAreRefused) {
    EXPECT_EQ(qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, "name"), nullptr);
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_NOT_SUPPORTED);
    qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, nullptr);
    qos::CloseHandle(event);
    EXPECT_EQ(qos::WaitForSingleObject(event, 0), qos::WAIT_FAILED);
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(qos::ResetEvent(event));
}

} // namespace
