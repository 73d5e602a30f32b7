// DeviceIoControl and GetOverlappedResult over a scripted device: requests
// that complete, fail or go on, with and without an overlapped record, and
// requests released by closing the handle.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using qelva::test::OverlappedRecord;

constexpr qelva::os::DWORD kCode = 0x8000202C;
// What the record's Internal field holds while its request is still in progress.
constexpr uintptr_t kPending = 0x103;

// Runs every test on a scripted driver for net 0x20, whose path is \\.\CAN20\20, with one handle
// already open. The handle is an overlapped one; tests of blocking calls open a second handle with
// flags 0.
class DeviceIoTest : public qelva::test::OpenDeviceTest {
  protected:
    DeviceIoTest() : OpenDeviceTest(0x20) {}
    qelva::os::BOOL issue(qelva::os::OVERLAPPED *record, qelva::os::DWORD *bytes) {
        return qelva::os::DeviceIoControl(device, kCode, input, sizeof input, output, sizeof output,
                                          bytes, record);
    }

    uint8_t input[4] = {1, 2, 3, 4};
    uint8_t output[16] = {};
};

// What a request that the driver answers at once gives, with and without a record.
struct AtOnceCase {
    const char *intent;
    uint32_t error;
    uint32_t count;
    qelva::os::BOOL result;
};

// Code 259 is 0x103, the same number as kPending. A request that failed with it must still be
// collected as finished, not reported as incomplete.
const AtOnceCase atOnceCases[] = {
    {"success with bytes", 0, 3, qelva::os::TRUE},
    {"success without bytes", 0, 0, qelva::os::TRUE},
    {"failure 22", qelva::os::ERROR_BAD_COMMAND, 0, qelva::os::FALSE},
    {"failure with a count", 0xE0000006, 5, qelva::os::FALSE},
    {"failure with the pending-valued code 259", qelva::os::ERROR_NO_MORE_ITEMS, 0,
     qelva::os::FALSE},
};

// The same three reply bytes are scripted in every case while count and error vary, so the
// reported count follows the script and not the copy: "success without bytes" reports 0 although
// 9, 8, 7 were delivered.
TEST_F(DeviceIoTest, RequestsAnsweredAtOnce) {
    for (bool withRecord : {false, true}) {
        for (const AtOnceCase &c : atOnceCases) {
            SCOPED_TRACE(std::string(c.intent) + (withRecord ? ", record" : ", no record"));
            driver.next(kCode).reply({9, 8, 7}).count(c.count).fail(c.error);
            OverlappedRecord record;
            // A marker value: success has to leave the last error alone, and only a failure may
            // replace it.
            qelva::os::SetLastError(12345);
            // Starts at a value no case uses, so that a reported count of 0 is seen to be written.
            qelva::os::DWORD bytes = 77;
            EXPECT_EQ(issue(withRecord ? record.get() : nullptr, &bytes), c.result);
            EXPECT_EQ(bytes, c.count);
            EXPECT_EQ(qelva::os::GetLastError(), c.error == 0 ? 12345u : c.error);
            EXPECT_EQ(output[0], 9);
            if (withRecord) {
                EXPECT_TRUE(record.signalled());
                EXPECT_EQ(record.record.InternalHigh, c.count);
                qelva::os::DWORD collected = 0;
                // Collecting from the record without waiting must repeat the outcome that the call
                // itself gave.
                EXPECT_EQ(qelva::os::GetOverlappedResult(device, record.get(), &collected,
                                                         qelva::os::FALSE),
                          c.result);
                EXPECT_EQ(collected, c.count);
                if (c.error != 0) {
                    EXPECT_EQ(qelva::os::GetLastError(), c.error);
                }
            }
        }
    }
}

TEST_F(DeviceIoTest, PendingRequestOnARecord) {
    // The answer is complete before the request is issued; the driver copies it on arrival.
    driver.next(kCode).pend().reply({0xAA, 0xBB}).count(2);
    OverlappedRecord record;
    qelva::os::SetEvent(record.record.hEvent); // the start of a request resets it
    qelva::os::DWORD bytes = 55;
    EXPECT_FALSE(issue(record.get(), &bytes));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_IO_PENDING);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(record.record.Internal, kPending);
    EXPECT_FALSE(record.signalled());

    qelva::os::DWORD collected = 99;
    // Asked not to wait, the call reports that the request is incomplete and must leave it running
    // for the collection below.
    EXPECT_FALSE(
        qelva::os::GetOverlappedResult(device, record.get(), &collected, qelva::os::FALSE));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_IO_INCOMPLETE);

    // The release comes from a second thread because the collecting call below blocks this one
    // until the request completes.
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    EXPECT_TRUE(qelva::os::GetOverlappedResult(device, record.get(), &collected, qelva::os::TRUE));
    releaser.join();
    EXPECT_EQ(collected, 2u);
    EXPECT_EQ(output[0], 0xAA);
    EXPECT_EQ(output[1], 0xBB);
    EXPECT_TRUE(record.signalled());
}

// A failure may carry a count: the collection returns false with the scripted code, yet still
// hands over the 4 bytes reported. No wait is needed, as release() has completed the request by
// the time it returns.
TEST_F(DeviceIoTest, PendingRequestThatFailsLater) {
    driver.next(kCode).pend().fail(0xE0000011).count(4);
    OverlappedRecord record;
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(issue(record.get(), &bytes));
    EXPECT_EQ(driver.release(), 1u);
    qelva::os::DWORD collected = 0;
    EXPECT_FALSE(
        qelva::os::GetOverlappedResult(device, record.get(), &collected, qelva::os::FALSE));
    EXPECT_EQ(qelva::os::GetLastError(), 0xE0000011u);
    EXPECT_EQ(collected, 4u);
}

TEST_F(DeviceIoTest, WaitOnARecordWithoutEventUsesTheFile) {
    driver.next(kCode).pend().count(6);
    // With hEvent null there is no event to wait on, so the waiting collection has to fall back on
    // the device handle. Only one request is in progress on it, so the wake-up can only be meant
    // for this record.
    qelva::os::OVERLAPPED record{};
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(issue(&record, &bytes));
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    qelva::os::DWORD collected = 0;
    EXPECT_TRUE(qelva::os::GetOverlappedResult(device, &record, &collected, qelva::os::TRUE));
    releaser.join();
    EXPECT_EQ(collected, 6u);
}

// An overlapped handle does not block even when the caller passes no record. The call returns 997
// with a count of 0, and as nothing is left to collect from, the driver's waiting count is the
// only sign of the request.
TEST_F(DeviceIoTest, PendingWithoutRecordOnAnOverlappedDeviceFailsWith997) {
    driver.next(kCode).pend();
    qelva::os::DWORD bytes = 5;
    EXPECT_FALSE(issue(nullptr, &bytes));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_IO_PENDING);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(driver.waitingCount(), 1u); // the request goes on in the driver
    EXPECT_EQ(driver.release(), 1u);
}

TEST_F(DeviceIoTest, PendingWithoutRecordOnASynchronousDeviceBlocks) {
    // Flags 0 leave out overlapped mode, so DeviceIoControl itself waits for the completion.
    qelva::os::HANDLE syncDevice = qelva::test::openDevice(driver.path(), 0);
    driver.next(kCode).pend().count(8);
    // Must be started before the call: this thread is stuck in DeviceIoControl until the release,
    // and waitForWaiting keeps the release from running too early.
    std::thread releaser([this] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        driver.release();
    });
    qelva::os::DWORD bytes = 0;
    EXPECT_TRUE(qelva::os::DeviceIoControl(syncDevice, kCode, nullptr, 0, output, sizeof output,
                                           &bytes, nullptr));
    releaser.join();
    EXPECT_EQ(bytes, 8u);
    qelva::os::CloseHandle(syncDevice);
}

TEST_F(DeviceIoTest, ClosingReleasesWaitingRequestsWithTheCloseCode) {
    // A standing answer, because both requests below need it; a one-shot would serve only the
    // first.
    driver.onCode(kCode).pendUntilClose();
    OverlappedRecord first;
    OverlappedRecord second;
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(issue(first.get(), &bytes));
    EXPECT_FALSE(issue(second.get(), &bytes));
    EXPECT_EQ(driver.release(2), 0u); // these wait for the close, not for release
    // The closer thread overwrites `device`, so the old value is saved before that thread starts.
    qelva::os::HANDLE closedDevice = device;
    std::thread closer([this] {
        // Closing before both requests are parked would test late arrivals instead of waiting
        // requests.
        ASSERT_TRUE(driver.waitForWaiting(2));
        EXPECT_TRUE(qelva::os::CloseHandle(device));
        device = qelva::os::INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(qelva::os::WaitForSingleObject(first.record.hEvent, qelva::os::INFINITE),
              qelva::os::WAIT_OBJECT_0);
    // The wait above covers the first record only. The second is certain to be completed once
    // CloseHandle has returned, hence the join before it is checked.
    closer.join();
    EXPECT_TRUE(second.signalled());
    EXPECT_EQ(first.record.Internal, qelva::os::ERROR_HANDLE_EOF);
    EXPECT_EQ(second.record.Internal, qelva::os::ERROR_HANDLE_EOF);
    EXPECT_EQ(driver.cleanups(), 1u);
    // As on Windows the record carries the outcome: a request that the close
    // ended is collected with the close code, also on the closed handle.
    qelva::os::DWORD collected = 7;
    EXPECT_FALSE(
        qelva::os::GetOverlappedResult(closedDevice, first.get(), &collected, qelva::os::TRUE));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_HANDLE_EOF);
    EXPECT_EQ(collected, 0u);
}

// The answer is scripted to wait for release(), not for the close, yet the close must end it too:
// cleanup selects requests by instance and ignores how they wait. The fixture's own handle is
// another instance and is not touched.
TEST_F(DeviceIoTest, CloseReleasesABlockedSynchronousCaller) {
    qelva::os::HANDLE syncDevice = qelva::test::openDevice(driver.path(), 0);
    driver.onCode(kCode).pend();
    std::thread closer([this, syncDevice] {
        ASSERT_TRUE(driver.waitForWaiting(1));
        qelva::os::CloseHandle(syncDevice);
    });
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(qelva::os::DeviceIoControl(syncDevice, kCode, nullptr, 0, output, sizeof output,
                                            &bytes, nullptr));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_HANDLE_EOF);
    closer.join();
}

TEST_F(DeviceIoTest, OpeningFailures) {
    qelva::os::SetLastError(0);
    EXPECT_EQ(qelva::test::openDevice("\\\\.\\CAN77\\77"), qelva::os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_PATH_NOT_FOUND);
    // Refuses one open only, so the open by the lower-case name further down is admitted.
    driver.failNextOpen(qelva::os::ERROR_ACCESS_DENIED);
    EXPECT_EQ(qelva::test::openDevice(driver.path()), qelva::os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_ACCESS_DENIED);
    qelva::os::HANDLE again = qelva::test::openDevice("\\\\.\\can20\\20"); // names ignore case
    EXPECT_NE(again, qelva::os::INVALID_HANDLE_VALUE);
    qelva::os::CloseHandle(again);
}

TEST_F(DeviceIoTest, RequestsOnAClosedHandleAreRefused) {
    // The value is kept for the call below, while `device` is reset so that it no longer names the
    // closed handle.
    qelva::os::HANDLE closed = device;
    qelva::os::CloseHandle(device);
    device = qelva::os::INVALID_HANDLE_VALUE;
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(
        qelva::os::DeviceIoControl(closed, kCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_HANDLE);
}

// Several threads, each with its own record, get their own completions.
TEST_F(DeviceIoTest, ThreadsGetTheirOwnCompletions) {
    // Every caller's request waits until the loop below completes it.
    driver.onCode(kCode).pend();
    constexpr int kThreads = 6;
    std::vector<std::thread> callers;
    std::vector<qelva::os::DWORD> counts(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([this, t, &counts] {
            // Record and buffer live on this thread's stack, so the thread must not leave before
            // the waiting collection has returned.
            OverlappedRecord record;
            uint8_t buffer[8];
            qelva::os::DWORD bytes = 0;
            qelva::os::DeviceIoControl(device, kCode, nullptr, 0, buffer, sizeof buffer, &bytes,
                                       record.get());
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed; the joins make the values visible to the test's thread.
            qelva::os::GetOverlappedResult(device, record.get(), &counts[t], qelva::os::TRUE);
        });
    // Each caller issues one request, so six rounds serve all six. A round needs just one waiting
    // request and does not depend on the others having arrived.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(driver.waitForWaiting(1));
        // Gives every completion its own count, 1 to 6, so that no two callers may collect the
        // same value.
        driver.completeOldest(0, static_cast<uint32_t>(t + 1));
    }
    for (std::thread &c : callers)
        c.join();
    // The order in which the threads reach the driver is not fixed, so only the set of counts is
    // checked: 3, 1, 2, 6, 5, 4 sorts to 1 to 6, while a completion delivered to the wrong record
    // would leave a gap or a repeat.
    std::sort(counts.begin(), counts.end());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(counts[t], static_cast<qelva::os::DWORD>(t + 1));
}

} // namespace
