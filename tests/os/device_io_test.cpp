// DeviceIoControl and GetOverlappedResult over a scripted device: requests
// that complete, fail or go on, with and without an overlapped record, and
// requests released by closing the handle.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using ostest::OverlappedRecord;

// Drives DeviceIoControl and GetOverlappedResult against a scripted driver and checks the result,
// byte count, last error and overlapped record of each request. A test first scripts the answer
// for kCode, then issues the request, then lets the driver finish it if it was left pending. Where
// the test thread blocks, a helper thread waits until the driver holds the request and then
// releases it or closes the handle. The fixture's device is opened for overlapped I/O; tests of
// blocking calls open a second handle without that flag.
constexpr qos::DWORD kCode = 0x8000202C;
// The value of Internal while a request is still running. 0x103 is 259, the same number as
// ERROR_NO_MORE_ITEMS, which is why one of the cases below fails with that code.
constexpr uintptr_t kPending = 0x103;

class DeviceIoTest : public ostest::OpenDeviceTest {
  protected:
    DeviceIoTest() : OpenDeviceTest(0x20) {}
    qos::BOOL issue(qos::OVERLAPPED *record, qos::DWORD *bytes) {
        return qos::DeviceIoControl(device, kCode, input, sizeof input, output, sizeof output,
                                    bytes, record);
    }

    // The buffers are members because a pended request writes to output after issue has returned,
    // so the memory has to outlive the call.
    uint8_t input[4] = {1, 2, 3, 4};
    uint8_t output[16] = {};
};

// What a request that the driver answers at once gives, with and without a record.
struct AtOnceCase {
    const char *intent;
    uint32_t error;
    // The count is scripted apart from the error, since a failed request can report bytes too.
    uint32_t count;
    qos::BOOL result;
};

// The last row guards against mixing up an error with a state: a driver failure of 259 has to
// count as finished, although a record whose Internal holds 0x103 means pending.
const AtOnceCase atOnceCases[] = {
    {"success with bytes", 0, 3, qos::TRUE},
    {"success without bytes", 0, 0, qos::TRUE},
    {"failure 22", qos::ERROR_BAD_COMMAND, 0, qos::FALSE},
    {"failure with a count", 0xE0000006, 5, qos::FALSE},
    {"failure with the pending-valued code 259", qos::ERROR_NO_MORE_ITEMS, 0, qos::FALSE},
};

TEST_F(DeviceIoTest, RequestsAnsweredAtOnce) {
    for (bool withRecord : {false, true}) {
        for (const AtOnceCase &c : atOnceCases) {
            SCOPED_TRACE(std::string(c.intent) + (withRecord ? ", record" : ", no record"));
            // The three reply bytes are the same in each case, so output[0] becomes 9 even where
            // the count is 0 or the request fails.
            driver.next(kCode).reply({9, 8, 7}).count(c.count).fail(c.error);
            OverlappedRecord record;
            // 12345 is a marker: a successful request must leave the last error as it was. The 77
            // in bytes likewise has to be overwritten, also by a count of 0.
            qos::SetLastError(12345);
            qos::DWORD bytes = 77;
            EXPECT_EQ(issue(withRecord ? record.get() : nullptr, &bytes), c.result);
            EXPECT_EQ(bytes, c.count);
            EXPECT_EQ(qos::GetLastError(), c.error == 0 ? 12345u : c.error);
            EXPECT_EQ(output[0], 9);
            // A request answered at once still completes its record. The event is set and the
            // outcome can be collected without waiting, with the same result and count as the call
            // itself gave.
            if (withRecord) {
                EXPECT_TRUE(record.signalled());
                EXPECT_EQ(record.record.InternalHigh, c.count);
                qos::DWORD collected = 0;
                EXPECT_EQ(qos::GetOverlappedResult(device, record.get(), &collected, qos::FALSE),
                          c.result);
                EXPECT_EQ(collected, c.count);
                if (c.error != 0) {
                    EXPECT_EQ(qos::GetLastError(), c.error);
                }
            }
        }
    }
}

TEST_F(DeviceIoTest, PendingRequestOnARecord) {
    driver.next(kCode).pend().reply({0xAA, 0xBB}).count(2);
    OverlappedRecord record;
    qos::SetEvent(record.record.hEvent); // the start of a request resets it
    qos::DWORD bytes = 55;
    EXPECT_FALSE(issue(record.get(), &bytes));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_IO_PENDING);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(record.record.Internal, kPending);
    EXPECT_FALSE(record.signalled());

    // Asking without waiting must not block or end the request; it reports ERROR_IO_INCOMPLETE,
    // and the same record is collected again below.
    qos::DWORD collected = 99;
    EXPECT_FALSE(qos::GetOverlappedResult(device, record.get(), &collected, qos::FALSE));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_IO_INCOMPLETE);

    // The release comes from another thread because the collecting call blocks this one. It may
    // run before or after that wait begins; both orders give the same outcome.
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    EXPECT_TRUE(qos::GetOverlappedResult(device, record.get(), &collected, qos::TRUE));
    // The thread has to be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    releaser.join();
    EXPECT_EQ(collected, 2u);
    EXPECT_EQ(output[0], 0xAA);
    EXPECT_EQ(output[1], 0xBB);
    EXPECT_TRUE(record.signalled());
}

TEST_F(DeviceIoTest, PendingRequestThatFailsLater) {
    driver.next(kCode).pend().fail(0xE0000011).count(4);
    OverlappedRecord record;
    qos::DWORD bytes = 0;
    EXPECT_FALSE(issue(record.get(), &bytes));
    // release returns how many requests it finished. The outcome is in the record by then, so it
    // is collected without waiting.
    EXPECT_EQ(driver.release(), 1u);
    qos::DWORD collected = 0;
    EXPECT_FALSE(qos::GetOverlappedResult(device, record.get(), &collected, qos::FALSE));
    EXPECT_EQ(qos::GetLastError(), 0xE0000011u);
    // The count of 4 is handed over although the collection returns FALSE.
    EXPECT_EQ(collected, 4u);
}

TEST_F(DeviceIoTest, WaitOnARecordWithoutEventUsesTheFile) {
    driver.next(kCode).pend().count(6);
    // The zeroed record has a null hEvent, so the wait has no event to use and depends on the
    // device handle. With a single request outstanding there is no doubt which completion ends it.
    qos::OVERLAPPED record{};
    qos::DWORD bytes = 0;
    EXPECT_FALSE(issue(&record, &bytes));
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    qos::DWORD collected = 0;
    EXPECT_TRUE(qos::GetOverlappedResult(device, &record, &collected, qos::TRUE));
    releaser.join();
    EXPECT_EQ(collected, 6u);
}

TEST_F(DeviceIoTest, PendingWithoutRecordOnAnOverlappedDeviceFailsWith997) {
    driver.next(kCode).pend();
    qos::DWORD bytes = 5;
    EXPECT_FALSE(issue(nullptr, &bytes));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_IO_PENDING);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(driver.waitingCount(), 1u); // the request goes on in the driver
    // Finishes the request that nobody can collect, as it has no record, and shows that it was
    // still held by the driver.
    EXPECT_EQ(driver.release(), 1u);
}

TEST_F(DeviceIoTest, PendingWithoutRecordOnASynchronousDeviceBlocks) {
    // Flags of 0 leave out FILE_FLAG_OVERLAPPED. A pending request then blocks inside
    // DeviceIoControl, so without the releaser thread the test would hang.
    qos::HANDLE syncDevice = ostest::openDevice(driver.path(), 0);
    driver.next(kCode).pend().count(8);
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    qos::DWORD bytes = 0;
    EXPECT_TRUE(qos::DeviceIoControl(syncDevice, kCode, nullptr, 0, output, sizeof output, &bytes,
                                     nullptr));
    releaser.join();
    EXPECT_EQ(bytes, 8u);
    qos::CloseHandle(syncDevice);
}

TEST_F(DeviceIoTest, ClosingReleasesWaitingRequestsWithTheCloseCode) {
    // onCode answers both requests below with the same script, whereas next is used where a single
    // request follows.
    driver.onCode(kCode).pendUntilClose();
    OverlappedRecord first;
    OverlappedRecord second;
    qos::DWORD bytes = 0;
    EXPECT_FALSE(issue(first.get(), &bytes));
    EXPECT_FALSE(issue(second.get(), &bytes));
    EXPECT_EQ(driver.release(2), 0u); // these wait for the close, not for release
    // The closer thread overwrites device, so the value is copied beforehand for the collection on
    // the closed handle.
    qos::HANDLE closedDevice = device;
    std::thread closer([this] {
        // Closing has to wait for both requests to be held by the driver, as the test is about
        // requests that the close finds waiting.
        ASSERT_TRUE(driver.waitForWaiting(2));
        EXPECT_TRUE(qos::CloseHandle(device));
        // Marks the device as closed, so that TearDown does not close it a second time.
        device = qos::INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(qos::WaitForSingleObject(first.record.hEvent, qos::INFINITE), qos::WAIT_OBJECT_0);
    // After the join the close is complete, so the second record, the cleanup count and the closed
    // handle can be checked without a race.
    closer.join();
    EXPECT_TRUE(second.signalled());
    EXPECT_EQ(first.record.Internal, qos::ERROR_HANDLE_EOF);
    EXPECT_EQ(second.record.Internal, qos::ERROR_HANDLE_EOF);
    // One close gives one cleanup, however many requests it ended.
    EXPECT_EQ(driver.cleanups(), 1u);
    // As on Windows the record carries the outcome: a request that the close
    // ended is collected with the close code, also on the closed handle.
    qos::DWORD collected = 7;
    EXPECT_FALSE(qos::GetOverlappedResult(closedDevice, first.get(), &collected, qos::TRUE));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_HANDLE_EOF);
    EXPECT_EQ(collected, 0u);
}

TEST_F(DeviceIoTest, CloseReleasesABlockedSynchronousCaller) {
    qos::HANDLE syncDevice = ostest::openDevice(driver.path(), 0);
    // This is an ordinary pend, not pendUntilClose: closing the handle ends such a request as
    // well, and the blocked caller returns with the close code.
    driver.onCode(kCode).pend();
    std::thread closer([this, syncDevice] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        qos::CloseHandle(syncDevice);
    });
    qos::DWORD bytes = 0;
    EXPECT_FALSE(qos::DeviceIoControl(syncDevice, kCode, nullptr, 0, output, sizeof output, &bytes,
                                      nullptr));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_HANDLE_EOF);
    closer.join();
}

TEST_F(DeviceIoTest, OpeningFailures) {
    qos::SetLastError(0);
    EXPECT_EQ(ostest::openDevice("\\\\.\\CAN77\\77"), qos::INVALID_HANDLE_VALUE);
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_PATH_NOT_FOUND);
    // The refusal applies to one open. The last open of this test reaches the same driver and
    // succeeds, while the fixture's own handle is still open.
    driver.failNextOpen(qos::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ostest::openDevice(driver.path()), qos::INVALID_HANDLE_VALUE);
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_ACCESS_DENIED);
    qos::HANDLE again = ostest::openDevice("\\\\.\\can20\\20"); // names ignore case
    EXPECT_NE(again, qos::INVALID_HANDLE_VALUE);
    qos::CloseHandle(again);
}

TEST_F(DeviceIoTest, RequestsOnAClosedHandleAreRefused) {
    qos::HANDLE closed = device;
    qos::CloseHandle(device);
    device = qos::INVALID_HANDLE_VALUE;
    qos::DWORD bytes = 0;
    EXPECT_FALSE(qos::DeviceIoControl(closed, kCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_HANDLE);
}

// Several threads, each with its own record, get their own completions.
TEST_F(DeviceIoTest, ThreadsGetTheirOwnCompletions) {
    driver.onCode(kCode).pend();
    constexpr int kThreads = 6;
    std::vector<std::thread> callers;
    std::vector<qos::DWORD> counts(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([this, t, &counts] {
            // Record and buffer live on the thread's stack, so the thread has to collect with
            // waiting before it returns; otherwise the completion would write to memory that is
            // gone.
            OverlappedRecord record;
            uint8_t buffer[8];
            qos::DWORD bytes = 0;
            qos::DeviceIoControl(device, kCode, nullptr, 0, buffer, sizeof buffer, &bytes,
                                 record.get());
            qos::GetOverlappedResult(device, record.get(), &counts[t], qos::TRUE);
        });
    // Completes one request per turn with the counts 1 to 6, so each count is handed out once.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.completeOldest(0, static_cast<uint32_t>(t + 1));
    }
    for (std::thread &c : callers)
        c.join();
    // The threads arrive in no fixed order, so the counts are sorted before the comparison. A
    // completion given to two threads would show as a repeated number and a missing one.
    std::sort(counts.begin(), counts.end());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(counts[t], static_cast<qos::DWORD>(t + 1));
}

} // namespace
