// Handle values: never reused, refused once closed, refused for the wrong
// kind of object, safe to close while other threads use them.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using ostest::EmuTest;

// Checks that a handle value names one object for its whole life and nothing afterwards. The tests
// create events and scripted devices, close them, and then use the old or mismatched values,
// expecting a refusal with ERROR_INVALID_HANDLE. Leaks are found by comparing liveKernelObjects
// before and after, which requires each test to close what it opened. The last test closes a
// device while eight threads are still sending requests through it.
class HandleTableTest : public EmuTest {};

TEST_F(HandleTableTest, ValuesAreNeverReusedAndClosedOnesAreRefused) {
    std::set<qos::HANDLE> seen;
    std::vector<qos::HANDLE> closed;
    for (int round = 0; round < 20000; ++round) {
        qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        // insert reports false when the value is already in the set, so a value that returns after
        // thousands of rounds is noticed as well as one reused at once.
        EXPECT_TRUE(seen.insert(event).second) << "handle value came back: " << event;
        ASSERT_TRUE(qos::CloseHandle(event));
        // Keeps 20 of the 20000 values, from rounds 0, 1000 and so on to 19000. The oldest has
        // seen 19999 later events come and go by the time it is tried again.
        if (round % 1000 == 0)
            closed.push_back(event);
    }
    for (qos::HANDLE old : closed) {
        // Clears the last error so that the code checked below cannot be left over from the handle
        // before.
        qos::SetLastError(0);
        EXPECT_FALSE(qos::SetEvent(old));
        EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
        // A second close of the same value must fail too, and not hit an object created later.
        EXPECT_FALSE(qos::CloseHandle(old));
        EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
    }
}

TEST_F(HandleTableTest, ValuesThatNeverNamedAnObjectAreRefused) {
    const qos::HANDLE bogus[] = {nullptr, qos::INVALID_HANDLE_VALUE,
                                 reinterpret_cast<qos::HANDLE>(uintptr_t{1}),
                                 reinterpret_cast<qos::HANDLE>(uintptr_t{0x7FFF0000})};
    for (qos::HANDLE handle : bogus) {
        qos::SetLastError(0);
        EXPECT_FALSE(qos::CloseHandle(handle)) << handle;
        EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE) << handle;
    }
}

TEST_F(HandleTableTest, AnEventIsNotADeviceAndADeviceIsNotAnEvent) {
    sim::ScriptedDriver driver(sim::devicePath(0x31));
    qos::HANDLE device = ostest::openDevice(driver.path());
    qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, nullptr);
    qos::DWORD bytes = 0;
    EXPECT_FALSE(qos::DeviceIoControl(event, 0x80002018, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(qos::SetEvent(device));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
    // Both closes succeed, which shows that the refused calls did not harm or close the objects.
    EXPECT_TRUE(qos::CloseHandle(device));
    EXPECT_TRUE(qos::CloseHandle(event));
}

TEST_F(HandleTableTest, ObjectsGoAwayWhenTheLastUserLeaves) {
    // The count is compared with its value at the start, since other objects may already be alive.
    long before = emu::liveKernelObjects();
    std::vector<qos::HANDLE> events;
    for (int i = 0; i < 100; ++i)
        events.push_back(qos::CreateEventA(nullptr, qos::FALSE, qos::FALSE, nullptr));
    EXPECT_EQ(emu::liveKernelObjects(), before + 100);
    for (qos::HANDLE event : events)
        qos::CloseHandle(event);
    EXPECT_EQ(emu::liveKernelObjects(), before);
}

// Eight threads issue requests on one handle while it is closed under them:
// every call either works or is refused with 6, and nothing is left behind.
TEST_F(HandleTableTest, ClosingWhileOtherThreadsUseTheHandle) {
    sim::ScriptedDriver driver(sim::devicePath(0x32));
    // Taken after the driver is set up, so what the driver itself holds does not count as a leak.
    long before = emu::liveKernelObjects();
    for (int round = 0; round < 20; ++round) {
        qos::HANDLE device = ostest::openDevice(driver.path());
        ASSERT_NE(device, qos::INVALID_HANDLE_VALUE);
        std::atomic<bool> wrong{false};
        std::atomic<int> started{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 8; ++t) {
            users.emplace_back([&] {
                started.fetch_add(1);
                for (int i = 0; i < 200; ++i) {
                    qos::DWORD bytes = 0;
                    // The last error belongs to the calling thread and is read just after a failed
                    // call. Success and ERROR_INVALID_HANDLE are both fine, as the close may come
                    // before or after each call.
                    if (!qos::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0, &bytes,
                                              nullptr) &&
                        qos::GetLastError() != qos::ERROR_INVALID_HANDLE)
                        wrong = true;
                }
            });
        }
        // Waits until all eight threads run, so the close is likely to fall among their 200 calls
        // each and not before the first.
        while (started.load() < 8)
            std::this_thread::yield();
        // An ASSERT would return from here with threads still joinable, and destroying them would
        // end the program.
        EXPECT_TRUE(qos::CloseHandle(device));
        for (std::thread &user : users)
            user.join();
        EXPECT_FALSE(wrong.load());
    }
    driver.clearRequests();
    EXPECT_EQ(emu::liveKernelObjects(), before);
    // One cleanup per round, however many calls were inside the driver when the handle was closed.
    EXPECT_EQ(driver.cleanups(), 20u);
}

} // namespace
