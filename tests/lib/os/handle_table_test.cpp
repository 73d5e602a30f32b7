// Handle values: never reused, refused once closed, refused for the wrong
// kind of object, safe to close while other threads use them.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using qelva::test::EmuTest;

// Exercises handle values through the public calls alone and judges a refusal by the last error as
// well as by the return value. Two tests reset that error to 0 first, so a leftover code cannot
// pass for a fresh one. Leaks are found by comparing liveKernelObjects() with a count taken before
// the test's own handles were opened, so objects that exist already do not matter.
class HandleTableTest : public EmuTest {};

TEST_F(HandleTableTest, ValuesAreNeverReusedAndClosedOnesAreRefused) {
    std::set<qelva::os::HANDLE> seen;
    std::vector<qelva::os::HANDLE> closed;
    // At most one of these events is open at a time, so a table that simply handed out a freed
    // slot again would repeat a value early on.
    for (int round = 0; round < 20000; ++round) {
        qelva::os::HANDLE event =
            qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_TRUE(seen.insert(event).second) << "handle value came back: " << event;
        ASSERT_TRUE(qelva::os::CloseHandle(event));
        // Keeps 20 values, from rounds 0, 1000 and so on up to 19000, so both old and recent
        // handles are tried below.
        if (round % 1000 == 0)
            closed.push_back(event);
    }
    for (qelva::os::HANDLE old : closed) {
        qelva::os::SetLastError(0);
        EXPECT_FALSE(qelva::os::SetEvent(old));
        EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
        EXPECT_FALSE(qelva::os::CloseHandle(old));
        EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
    }
}

TEST_F(HandleTableTest, ValuesThatNeverNamedAnObjectAreRefused) {
    // Null and INVALID_HANDLE_VALUE are what failed creates and opens return, so a caller that
    // skips its check may pass them on. The other two are made-up numbers, one small and one
    // large.
    const qelva::os::HANDLE bogus[] = {nullptr, qelva::os::INVALID_HANDLE_VALUE,
                                       reinterpret_cast<qelva::os::HANDLE>(uintptr_t{1}),
                                       reinterpret_cast<qelva::os::HANDLE>(uintptr_t{0x7FFF0000})};
    for (qelva::os::HANDLE handle : bogus) {
        qelva::os::SetLastError(0);
        EXPECT_FALSE(qelva::os::CloseHandle(handle)) << handle;
        EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE) << handle;
    }
}

TEST_F(HandleTableTest, AnEventIsNotADeviceAndADeviceIsNotAnEvent) {
    qelva::sim::ScriptedDriver driver(qelva::sim::devicePath(0x31));
    qelva::os::HANDLE device = qelva::test::openDevice(driver.path());
    qelva::os::HANDLE event =
        qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
    qelva::os::DWORD bytes = 0;
    // The event handle is open and valid, so only its kind can be the reason for the refusal.
    EXPECT_FALSE(
        qelva::os::DeviceIoControl(event, 0x80002018, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(qelva::os::SetEvent(device));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
    // Both closes succeed, since a refusal for the wrong kind leaves the handle open.
    EXPECT_TRUE(qelva::os::CloseHandle(device));
    EXPECT_TRUE(qelva::os::CloseHandle(event));
}

TEST_F(HandleTableTest, ObjectsGoAwayWhenTheLastUserLeaves) {
    long before = qelva::emu::liveKernelObjects();
    std::vector<qelva::os::HANDLE> events;
    for (int i = 0; i < 100; ++i)
        events.push_back(
            qelva::os::CreateEventA(nullptr, qelva::os::FALSE, qelva::os::FALSE, nullptr));
    EXPECT_EQ(qelva::emu::liveKernelObjects(), before + 100);
    for (qelva::os::HANDLE event : events)
        qelva::os::CloseHandle(event);
    EXPECT_EQ(qelva::emu::liveKernelObjects(), before);
}

// Eight threads issue requests on one handle while it is closed under them:
// every call either works or is refused with 6, and nothing is left behind.
TEST_F(HandleTableTest, ClosingWhileOtherThreadsUseTheHandle) {
    qelva::sim::ScriptedDriver driver(qelva::sim::devicePath(0x32));
    // Taken after the driver is built and before a device is opened, so anything the driver itself
    // adds is in the baseline.
    long before = qelva::emu::liveKernelObjects();
    for (int round = 0; round < 20; ++round) {
        qelva::os::HANDLE device = qelva::test::openDevice(driver.path());
        ASSERT_NE(device, qelva::os::INVALID_HANDLE_VALUE);
        // Threads only set this flag and do not clear it, so one bad call anywhere in the round is
        // kept.
        std::atomic<bool> wrong{false};
        std::atomic<int> started{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 8; ++t) {
            users.emplace_back([&] {
                started.fetch_add(1);
                for (int i = 0; i < 200; ++i) {
                    // The count is local to the thread, and so is the last error, so the check
                    // below judges this thread's own call.
                    qelva::os::DWORD bytes = 0;
                    if (!qelva::os::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0,
                                                    &bytes, nullptr) &&
                        qelva::os::GetLastError() != qelva::os::ERROR_INVALID_HANDLE)
                        wrong = true;
                }
            });
        }
        // Makes it likely that the close falls amid the requests; without it the close could come
        // before some threads had begun.
        while (started.load() < 8)
            std::this_thread::yield();
        EXPECT_TRUE(qelva::os::CloseHandle(device));
        // The threads refer to locals of this round, so they must end before the round does.
        for (std::thread &user : users)
            user.join();
        EXPECT_FALSE(wrong.load());
    }
    driver.clearRequests();
    EXPECT_EQ(qelva::emu::liveKernelObjects(), before);
    // One cleanup for each of the 20 rounds, however many requests raced with the close.
    EXPECT_EQ(driver.cleanups(), 20u);
}

} // namespace
