// The small calls: interlocked operations, last error, local heap, version
// query, message box.
#include "os_test_support.h"

#include <thread>
#include <vector>

namespace {

// Covers calls too small for a suite of their own. Some act on state that the whole process
// shares, such as the platform id, the recorded message boxes and the count of live allocations.
// The tests therefore set it back, clear it or compare it with a value taken first, because
// EmuTest resets only the injected faults.
class PlatformCallsTest : public qelva::test::EmuTest {};

TEST_F(PlatformCallsTest, InterlockedOperationsReturnWhatWindowsReturns) {
    qelva::os::LONG volatile word = 5;
    EXPECT_EQ(qelva::os::InterlockedIncrement(&word), 6);
    EXPECT_EQ(qelva::os::InterlockedDecrement(&word), 5);
    // The arguments are target, new value and value to compare. The old value comes back either
    // way, so a caller detects a swap by comparing the return with the third argument: here 5 is
    // not 4.
    EXPECT_EQ(qelva::os::InterlockedCompareExchange(&word, 9, 4), 5); // no match: unchanged
    EXPECT_EQ(word, 5);
    EXPECT_EQ(qelva::os::InterlockedCompareExchange(&word, 9, 5), 5);
    EXPECT_EQ(word, 9);
}

TEST_F(PlatformCallsTest, InterlockedIncrementsFromManyThreadsAddUp) {
    qelva::os::LONG volatile word = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&word] {
            // 8 threads of 10000 increments make 80000; a lost update would leave the sum smaller.
            for (int i = 0; i < 10000; ++i)
                qelva::os::InterlockedIncrement(&word);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(word, 80000);
}

TEST_F(PlatformCallsTest, LastErrorIsPerThread) {
    qelva::os::SetLastError(42);
    // The new thread must start at 0 despite the 42 set here, and its own 7 must not be seen here
    // after the join.
    std::thread other([] {
        EXPECT_EQ(qelva::os::GetLastError(), 0u);
        qelva::os::SetLastError(7);
    });
    other.join();
    EXPECT_EQ(qelva::os::GetLastError(), 42u);
}

TEST_F(PlatformCallsTest, LocalHeapZeroFillsAndCountsLiveBlocks) {
    long before = qelva::emu::liveLocalAllocations();
    auto *block = static_cast<unsigned char *>(qelva::os::LocalAlloc(qelva::os::LMEM_ZEROINIT, 20));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(block[i], 0) << i;
    // A size of 0 still gives a block that counts as live, hence the 2 below.
    void *plain = qelva::os::LocalAlloc(qelva::os::LMEM_FIXED, 0);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), before + 2);
    EXPECT_EQ(qelva::os::LocalFree(block), nullptr);
    EXPECT_EQ(qelva::os::LocalFree(plain), nullptr);
    // The count checked next shows that freeing null is not taken off as a block.
    EXPECT_EQ(qelva::os::LocalFree(nullptr), nullptr);
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), before);
    EXPECT_EQ(qelva::os::LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 8), nullptr);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_PARAMETER);
}

TEST_F(PlatformCallsTest, VersionIsNtUnlessSetOtherwise) {
    qelva::os::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(qelva::os::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, qelva::os::VER_PLATFORM_WIN32_NT);
    qelva::emu::setPlatformId(qelva::os::VER_PLATFORM_WIN32_WINDOWS);
    ASSERT_TRUE(qelva::os::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, qelva::os::VER_PLATFORM_WIN32_WINDOWS);
    // The setting outlasts a single query, so it is put back for whatever asks next in this
    // process.
    qelva::emu::setPlatformId(qelva::os::VER_PLATFORM_WIN32_NT);
    // 12 is less than the structure's size, so the call must refuse it.
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(qelva::os::GetVersionExA(&info));
}

TEST_F(PlatformCallsTest, MessageBoxesAreRecordedAndAnsweredOk) {
    // Boxes shown earlier in the process would otherwise be counted below.
    qelva::emu::clearMessageBoxes();
    EXPECT_EQ(qelva::os::MessageBoxA(nullptr, "text", "CAPTION", qelva::os::MB_ICONWARNING),
              qelva::os::IDOK);
    std::vector<qelva::emu::MessageBoxRecord> shown = qelva::emu::messageBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "text");
    EXPECT_EQ(shown[0].caption, "CAPTION");
    EXPECT_EQ(shown[0].style, qelva::os::MB_ICONWARNING);
    qelva::emu::clearMessageBoxes();
    EXPECT_TRUE(qelva::emu::messageBoxes().empty());
}

TEST_F(PlatformCallsTest, TheLoadTimeAttachSucceeded) {
    EXPECT_TRUE(qelva::emu::loadAttachSucceeded());
}

} // namespace
