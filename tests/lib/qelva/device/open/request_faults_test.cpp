// Every platform call of the request channel failing, with a reason and
// without one (last error 0): the operation never reports success for work
// it did not do, and nothing stays allocated or open.
#include "device_fixture.h"
#include "os.h"

#include <cstring>
#include <functional>
#include <thread>

namespace qelva::test {
namespace {

constexpr uint32_t readCode = 0x8000202C;
constexpr uint32_t sendCode = 0x80002018;
constexpr uint32_t baudrateCode = 0x80002048;
// A marker that differs from zero and from the versions scripted here, so a converted reply would
// overwrite it visibly.
constexpr uint16_t untouched = 0xBEEF;

// Gives four different functions one shape, so that each fault test can loop over them with a
// single body.
struct Operation {
    const char *name;
    uint32_t controlCode;
    // True for the two transfers, whose count is set to 0 when the request itself fails; the other
    // two never touch the count.
    bool movesRecords;
    // Runs the function; for the transfers, *countAfter is the caller's count
    // after the call, which started at countBefore.
    std::function<QelvaResult(QelvaHandle, int32_t *countAfter)> run;
};

// Serves both as the size of the frame arrays and as the count passed in, so the transfers never
// claim more room than they have.
constexpr int32_t countBefore = 2;

const Operation operations[] = {
    {"canRead", readCode, true,
     [](QelvaHandle handle, int32_t *countAfter) {
         FrameRecord frames[countBefore]{};
         *countAfter = countBefore;
         return canRead(handle, frames, countAfter, nullptr);
     }},
    {"canSend", sendCode, true,
     [](QelvaHandle handle, int32_t *countAfter) {
         FrameRecord frames[countBefore]{};
         *countAfter = countBefore;
         return canSend(handle, frames, countAfter);
     }},
    {"canStatus", statusCode, false,
     [](QelvaHandle handle, int32_t *) {
         StatusRecord status{};
         status.driverVersion = untouched;
         QelvaResult result = canStatus(handle, &status);
         // Checks the version alone, because canStatus fills in the library version even when the
         // request fails.
         if (result != QELVA_SUCCESS) {
             EXPECT_EQ(status.driverVersion, untouched) << "no reply was converted";
         }
         return result;
     }},
    {"canGetBaudrate", baudrateCode, false,
     [](QelvaHandle handle, int32_t *) {
         uint32_t rate = 0;
         return canGetBaudrate(handle, &rate);
     }},
};

// The platform calls a request makes on a thread without a context, in order.
const qelva::emu::Call contextCalls[] = {
    qelva::emu::Call::TlsGetValue, qelva::emu::Call::LocalAlloc, qelva::emu::Call::CreateEventA,
    qelva::emu::Call::TlsSetValue};

// 0: the call failed without giving a reason.
const qelva::os::DWORD reasons[] = {0, 1450};

// A reason of 0 would read as success if it were returned as it is, so it must become
// QELVA_OPERATION_ABORTED; 1450 is expected back unchanged.
QelvaResult expectedFor(qelva::os::DWORD reason) {
    return reason == 0 ? QelvaResult(QELVA_OPERATION_ABORTED) : reason;
}

// Opens a handle on the main thread, then lets tests inject faults on short-lived threads. A
// context ends with its thread, so after each join the counts should be back at the values noted
// in SetUp.
class RequestFaults : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        handle = openOrFail();
        // Taken after the open, so the device object and the main thread's own context belong to
        // the baseline.
        localWithHandle = qelva::emu::liveLocalAllocations();
        objectsWithHandle = qelva::emu::liveKernelObjects();
        uint32_t rate = 250000;
        std::vector<uint8_t> rateBytes(sizeof rate);
        std::memcpy(rateBytes.data(), &rate, sizeof rate);
        driver->onCode(baudrateCode).reply(rateBytes);
        // The send completes with the bytes of two records, 32 in all, matching the two frames
        // canSend is given.
        driver->onCode(sendCode).count(2 * sizeof(FrameRecord));
    }
    void TearDown() override {
        // A fault still armed after a failed assertion would otherwise hit the canClose below.
        qelva::emu::clearFaults();
        if (handle) {
            EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
        }
        EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
        // Not compared with objectsBefore: the main thread's context came into being after that
        // count and its event is still alive, so just the device object may be gone.
        EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsWithHandle - 1)
            << "the device object is closed";
        DeviceTest::TearDown();
    }
    // Runs work on a thread of its own, which ends before this returns.
    static void onFreshThread(const std::function<void()> &work) {
        std::thread thread(work);
        // The join makes the later counts meaningful, since until the thread has ended its record
        // and event are still alive.
        thread.join();
    }
    // Holds only once the thread that ran the operation has been joined.
    void expectNothingLeft() {
        EXPECT_EQ(qelva::emu::liveLocalAllocations(), localWithHandle) << "no record is left";
        EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsWithHandle) << "no event is left";
    }

    QelvaHandle handle = nullptr;
    long localWithHandle = 0;
    long objectsWithHandle = 0;
};

TEST_F(RequestFaults, AContextThatCannotBeMadeIsAFailureEvenWithoutAReason) {
    for (const Operation &operation : operations)
        for (qelva::emu::Call call : contextCalls)
            for (qelva::os::DWORD reason : reasons) {
                // A read of the slot that leaves no reason is the platform's "no
                // value yet": the context is made and the request goes out.
                if (call == qelva::emu::Call::TlsGetValue && reason == 0)
                    continue;
                SCOPED_TRACE(std::string(operation.name) + ", " + qelva::emu::callName(call) +
                             " fails with " + std::to_string(reason));
                driver->clearRequests();
                onFreshThread([&] {
                    // Armed before the thread's first request, so the operation itself has to
                    // build the context and meets the fault. For canRead with CreateEventA and
                    // reason 0, the result is QELVA_OPERATION_ABORTED and the count stays at 2.
                    qelva::emu::failCall(call, reason, 0, 1);
                    int32_t count = countBefore;
                    EXPECT_EQ(operation.run(handle, &count), expectedFor(reason));
                    // This differs from a request that fails at the driver, where the transfers
                    // set the count to 0; here they never got as far as a request.
                    EXPECT_EQ(count, countBefore) << "the count is left alone";
                    qelva::emu::clearFaults();
                });
                EXPECT_TRUE(driver->requests().empty()) << "nothing was sent";
                expectNothingLeft();
            }
}

TEST_F(RequestFaults, AFailedReadOfTheSlotMakesNoSecondContext) {
    for (const Operation &operation : operations)
        for (qelva::os::DWORD reason : reasons) {
            SCOPED_TRACE(std::string(operation.name) + ", TlsGetValue fails with " +
                         std::to_string(reason));
            onFreshThread([&] {
                StatusRecord status{};
                // Creates this thread's context before the fault is armed; without it, the slot
                // would really be empty and a new context would be right.
                ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
                // Counted inside the thread, because the context under test disappears when the
                // thread ends.
                long withContext = qelva::emu::liveLocalAllocations();
                long objectsWithContext = qelva::emu::liveKernelObjects();
                driver->clearRequests();
                qelva::emu::failCall(qelva::emu::Call::TlsGetValue, reason, 0, 1);
                int32_t count = countBefore;
                QelvaResult result = operation.run(handle, &count);
                if (reason != 0) {
                    // With 1450 the operation stops before sending anything, even though a usable
                    // context exists.
                    EXPECT_EQ(result, reason) << "the read's reason, untranslated";
                    EXPECT_TRUE(driver->requests().empty());
                } else {
                    // Without a reason the read looks like "no context yet";
                    // the thread's context is found again and serves.
                    EXPECT_EQ(result, QELVA_SUCCESS);
                    EXPECT_EQ(driver->requests().size(), 1u);
                }
                // A second context would raise both counts by one and replace the first in the
                // slot.
                EXPECT_EQ(qelva::emu::liveLocalAllocations(), withContext) << "no second record";
                EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsWithContext) << "no second event";
                EXPECT_EQ(canStatus(handle, &status), QELVA_SUCCESS) << "the context serves on";
            });
            expectNothingLeft();
        }
}

TEST_F(RequestFaults, AFailedRequestOrWaitIsAFailureEvenWithoutAReason) {
    for (const Operation &operation : operations)
        for (qelva::emu::Call call :
             {qelva::emu::Call::DeviceIoControl, qelva::emu::Call::GetOverlappedResult})
            for (qelva::os::DWORD reason : reasons) {
                SCOPED_TRACE(std::string(operation.name) + ", " + qelva::emu::callName(call) +
                             " fails with " + std::to_string(reason));
                onFreshThread([&] {
                    StatusRecord status{};
                    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS) << "the context exists";
                    // The wait matters just for a request that stays pending, so the driver is
                    // told to pend it; a request completed at once could leave the
                    // GetOverlappedResult fault unused.
                    bool waits = call == qelva::emu::Call::GetOverlappedResult;
                    if (waits)
                        driver->next(operation.controlCode).pend();
                    // Armed after the canStatus above, which would otherwise use up the single
                    // failure.
                    qelva::emu::failCall(call, reason, 0, 1);
                    int32_t count = countBefore;
                    EXPECT_EQ(operation.run(handle, &count), expectedFor(reason));
                    // A canRead that started with 2 must report 0, while canStatus leaves the 2
                    // alone.
                    EXPECT_EQ(count, operation.movesRecords ? 0 : countBefore) << "no record moved";
                    qelva::emu::clearFaults();
                    // The request the failed wait left behind completes before
                    // its record goes with the thread.
                    if (waits) {
                        // A count of 1 shows that the failed wait did not withdraw the request: it
                        // was still pending in the driver.
                        EXPECT_EQ(driver->release(), 1u);
                    }
                });
                expectNothingLeft();
            }
}

TEST_F(RequestFaults, AFailedCollectionOnTheCallersRecordIsAFailureEvenWithoutAReason) {
    for (qelva::os::DWORD reason : reasons) {
        SCOPED_TRACE(reason);
        qelva::os::OVERLAPPED record{};
        // A manual-reset event that starts unsignalled. As the caller brings the record, canRead
        // returns QELVA_IO_PENDING and does not wait.
        record.hEvent =
            qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
        driver->next(readCode).pend();
        // The frames, like the record, have to stay in place until the release below, because the
        // pended read still refers to them.
        FrameRecord frames[2]{};
        int32_t count = 2;
        auto *overlapped = reinterpret_cast<QelvaOverlapped *>(&record);
        ASSERT_EQ(canRead(handle, frames, &count, overlapped), QELVA_IO_PENDING);
        qelva::emu::failCall(qelva::emu::Call::GetOverlappedResult, reason, 0, 1);
        // The release comes later on this same thread, so the armed failure is also what keeps
        // this call from waiting forever.
        EXPECT_EQ(canGetOverlappedResult(handle, overlapped, &count, 1), expectedFor(reason));
        EXPECT_EQ(count, 0);
        qelva::emu::clearFaults();
        EXPECT_EQ(driver->release(), 1u);
        // A failed collection does not use up the request: once the driver has completed it, the
        // same record can be collected normally.
        EXPECT_EQ(canGetOverlappedResult(handle, overlapped, &count, 1), QELVA_SUCCESS);
        qelva::os::CloseHandle(record.hEvent);
    }
}

TEST_F(RequestFaults, AFailedCloseIsAFailureEvenWithoutAReasonAndAbandonsTheHandle) {
    for (qelva::os::DWORD reason : reasons) {
        SCOPED_TRACE(reason);
        QelvaHandle other = openOrFail();
        // Counted with the new block included, so an equal count after the failed close means the
        // block was kept.
        uint32_t inUse = qelva::handleBlocksInUse();
        qelva::emu::failCall(qelva::emu::Call::CloseHandle, reason, 0, 1);
        EXPECT_EQ(canClose(other), expectedFor(reason));
        qelva::emu::clearFaults();
        EXPECT_EQ(qelva::handleBlocksInUse(), inUse) << "the block is not freed";
        StatusRecord status{};
        // The handle is retired even though its close failed, so later calls are turned away and a
        // second canClose cannot retry.
        EXPECT_EQ(canStatus(other, &status), QELVA_INVALID_HANDLE);
        EXPECT_EQ(canClose(other), QELVA_INVALID_HANDLE);
        // The device object the failed close left open is closed here, so
        // that the fixture's counts hold; the abandoned block stays in use.
        EXPECT_TRUE(qelva::os::CloseHandle(static_cast<HandleBlock *>(other)->deviceHandle));
        // Each reason abandons one block, so the baseline ends two higher; TearDown compares
        // against it and would otherwise report a leak.
        blocksBefore += 1;
    }
}

} // namespace
} // namespace qelva::test
