// The small calls: interlocked operations, last error, local heap, version
// query, message box.
#include "os_test_support.h"

#include <thread>
#include <vector>

namespace {

// Calls the small platform functions in qos and checks what they return. Where emu offers a hook,
// the tests also read or set the state behind a call: the number of live local blocks, the
// reported platform id, the recorded message boxes. That state outlives a single call, so a test
// measures from a starting count, clears the record first or puts the platform id back.
class PlatformCallsTest : public ostest::EmuTest {};

TEST_F(PlatformCallsTest, InterlockedOperationsReturnWhatWindowsReturns) {
    qos::LONG volatile word = 5;
    EXPECT_EQ(qos::InterlockedIncrement(&word), 6);
    EXPECT_EQ(qos::InterlockedDecrement(&word), 5);
    EXPECT_EQ(qos::InterlockedCompareExchange(&word, 9, 4), 5); // no match: unchanged
    EXPECT_EQ(word, 5);
    EXPECT_EQ(qos::InterlockedCompareExchange(&word, 9, 5), 5);
    EXPECT_EQ(word, 9);
}

TEST_F(PlatformCallsTest, InterlockedIncrementsFromManyThreadsAddUp) {
    qos::LONG volatile word = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&word] {
            for (int i = 0; i < 10000; ++i)
                qos::InterlockedIncrement(&word);
        });
    for (std::thread &t : threads)
        t.join();
    // 8 threads times 10000 increments. An increment that was not atomic could lose updates and
    // end below 80000.
    EXPECT_EQ(word, 80000);
}

TEST_F(PlatformCallsTest, LastErrorIsPerThread) {
    qos::SetLastError(42);
    // A new thread starts with last error 0, and the 7 it sets must not replace the 42 of the
    // thread that started it.
    std::thread other([] {
        EXPECT_EQ(qos::GetLastError(), 0u);
        qos::SetLastError(7);
    });
    other.join();
    EXPECT_EQ(qos::GetLastError(), 42u);
}

TEST_F(PlatformCallsTest, LocalHeapZeroFillsAndCountsLiveBlocks) {
    long before = emu::liveLocalAllocations();
    auto *block = static_cast<unsigned char *>(qos::LocalAlloc(qos::LMEM_ZEROINIT, 20));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(block[i], 0) << i;
    // A request for zero bytes still returns a block, which counts as live (hence before + 2) and
    // has to be freed like the other.
    void *plain = qos::LocalAlloc(qos::LMEM_FIXED, 0);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(emu::liveLocalAllocations(), before + 2);
    EXPECT_EQ(qos::LocalFree(block), nullptr);
    EXPECT_EQ(qos::LocalFree(plain), nullptr);
    // Freeing null returns null like a successful free and leaves the live count alone.
    EXPECT_EQ(qos::LocalFree(nullptr), nullptr);
    EXPECT_EQ(emu::liveLocalAllocations(), before);
    EXPECT_EQ(qos::LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 8), nullptr);
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_PARAMETER);
}

TEST_F(PlatformCallsTest, VersionIsNtUnlessSetOtherwise) {
    qos::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(qos::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, qos::VER_PLATFORM_WIN32_NT);
    emu::setPlatformId(qos::VER_PLATFORM_WIN32_WINDOWS);
    ASSERT_TRUE(qos::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, qos::VER_PLATFORM_WIN32_WINDOWS);
    emu::setPlatformId(qos::VER_PLATFORM_WIN32_NT);
    // A size field of 12 does not cover the structure, so the query returns false.
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(qos::GetVersionExA(&info));
}

TEST_F(PlatformCallsTest, MessageBoxesAreRecordedAndAnsweredOk) {
    emu::clearMessageBoxes();
    EXPECT_EQ(qos::MessageBoxA(nullptr, "text", "CAPTION", qos::MB_ICONWARNING), qos::IDOK);
    std::vector<emu::MessageBoxRecord> shown = emu::messageBoxes();
    // Must hold before shown[0] is read below.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "text");
    EXPECT_EQ(shown[0].caption, "CAPTION");
    EXPECT_EQ(shown[0].style, qos::MB_ICONWARNING);
    emu::clearMessageBoxes();
    EXPECT_TRUE(emu::messageBoxes().empty());
}

TEST_F(PlatformCallsTest, TheLoadTimeAttachSucceeded) {
    EXPECT_TRUE(emu::loadAttachSucceeded());
}

} // namespace
