// Events: manual and auto reset, initial state, waits with and without a
// time limit, wake-ups across threads.
#include "os_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using qelva::test::EmuTest;

// Checks the event calls through handles that are made fresh and closed again before each test
// ends. The single-threaded cases mostly poll with a zero time limit, so a wait reports the state
// at once, and a successful poll of an auto-reset event also takes its signal. The threaded cases
// use infinite waits and join their threads before closing the handle, so no thread still waits on
// it by then.
class EventTest : public EmuTest {};

struct EventCase {
    const char *intent;
    qelva::os::BOOL manualReset;
    qelva::os::BOOL initialState;
    qelva::os::DWORD firstWait;  // wait result at once
    qelva::os::DWORD secondWait; // and right after
};

// The rows pair both reset kinds with both initial states. Only the auto-reset, signalled row
// expects two different waits: the first takes the signal and the second finds it gone.
const EventCase eventCases[] = {
    {"manual, signalled, stays signalled", qelva::os::TRUE, qelva::os::TRUE,
     qelva::os::WAIT_OBJECT_0, qelva::os::WAIT_OBJECT_0},
    {"manual, clear", qelva::os::TRUE, qelva::os::FALSE, qelva::os::WAIT_TIMEOUT,
     qelva::os::WAIT_TIMEOUT},
    {"auto, signalled, one waiter passes", qelva::os::FALSE, qelva::os::TRUE,
     qelva::os::WAIT_OBJECT_0, qelva::os::WAIT_TIMEOUT},
    {"auto, clear", qelva::os::FALSE, qelva::os::FALSE, qelva::os::WAIT_TIMEOUT,
     qelva::os::WAIT_TIMEOUT},
};

TEST_F(EventTest, InitialStateAndReset) {
    for (const EventCase &c : eventCases) {
        SCOPED_TRACE(c.intent);
        qelva::os::HANDLE event =
            qelva::os::CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), c.firstWait);
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), c.secondWait);
        // The event is clear by now in every row but the first, where it is still signalled and
        // setting it again must succeed too.
        EXPECT_TRUE(qelva::os::SetEvent(event));
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), qelva::os::WAIT_OBJECT_0);
        // In the auto-reset rows the wait above already took the signal, so this also checks that
        // resetting a clear event succeeds.
        EXPECT_TRUE(qelva::os::ResetEvent(event));
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), qelva::os::WAIT_TIMEOUT);
        EXPECT_TRUE(qelva::os::CloseHandle(event));
    }
}

TEST_F(EventTest, TimedWaitEndsAfterItsTime) {
    qelva::os::HANDLE event =
        qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qelva::os::WaitForSingleObject(event, 30), qelva::os::WAIT_TIMEOUT);
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    qelva::os::CloseHandle(event);
}

TEST_F(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
    for (qelva::os::BOOL manual : {qelva::os::TRUE, qelva::os::FALSE}) {
        qelva::os::HANDLE event =
            qelva::os::CreateEventA(nullptr, manual, qelva::os::FALSE, nullptr);
        std::thread setter([event] {
            // The pause makes it likely that the main thread is already waiting. The result holds
            // in either order, because a signal set first stays until the wait sees it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            qelva::os::SetEvent(event);
        });
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, qelva::os::INFINITE),
                  qelva::os::WAIT_OBJECT_0);
        setter.join();
        qelva::os::CloseHandle(event);
    }
}

TEST_F(EventTest, AutoResetReleasesOneWaiterPerSet) {
    qelva::os::HANDLE event =
        qelva::os::CreateEventA(nullptr, qelva::os::FALSE, qelva::os::FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (qelva::os::WaitForSingleObject(event, qelva::os::INFINITE) ==
                qelva::os::WAIT_OBJECT_0)
                woken.fetch_add(1);
        });
    for (int i = 1; i <= 3; ++i) {
        qelva::os::SetEvent(event);
        // The next set has to wait for this wake-up. An auto-reset event holds at most one signal,
        // so two sets in quick succession could merge into one and leave a waiter blocked for
        // good.
        while (woken.load() < i)
            std::this_thread::yield();
        EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), qelva::os::WAIT_TIMEOUT);
    }
    for (std::thread &w : waiters)
        w.join();
    qelva::os::CloseHandle(event);
}

TEST_F(EventTest, NamedEventsAndClosedEventsAreRefused) {
    EXPECT_EQ(qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, "name"), nullptr);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_NOT_SUPPORTED);
    qelva::os::HANDLE event =
        qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
    qelva::os::CloseHandle(event);
    // The error code is read before ResetEvent, which may set it again.
    EXPECT_EQ(qelva::os::WaitForSingleObject(event, 0), qelva::os::WAIT_FAILED);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(qelva::os::ResetEvent(event));
}

} // namespace
