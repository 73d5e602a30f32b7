// Injected faults: each call fails with the chosen code after N successes,
// for M calls or for good, and does nothing else when it fails.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <functional>

namespace {

using qelva::emu::Call;

// Arms faults with failCall and drives each call through attempt(), which turns a Call value into
// one real use of that call and tells whether it succeeded. An attempt cleans up with further
// calls that may change the last error, so observe() saves it in observedError right after the
// call under test. Faults are counted by call, so an attempt makes the call under test once while
// the fault is armed. TearDown clears the faults first, so that its own closing and freeing are
// not hit.
class FaultInjectionTest : public qelva::test::EmuTest {
  protected:
    void SetUp() override {
        EmuTest::SetUp();
        device = qelva::test::openDevice(driver.path());
        ASSERT_NE(device, qelva::os::INVALID_HANDLE_VALUE);
        slot = qelva::os::TlsAlloc();
    }
    void TearDown() override {
        qelva::emu::clearFaults();
        qelva::os::CloseHandle(device);
        qelva::os::TlsFree(slot);
        EmuTest::TearDown();
    }

    // Keeps the last-error value the call under test left.
    bool observe(bool succeeded = true) {
        // Where the call under test stands in the argument, it has run before this body starts, so
        // its error is still the latest one.
        observedError = qelva::os::GetLastError();
        return succeeded;
    }

    // One attempt of a call; true when it succeeded. Cleans up after itself.
    bool attempt(Call call) {
        qelva::os::DWORD bytes = 0;
        switch (call) {
        case Call::LocalAlloc: {
            void *block = qelva::os::LocalAlloc(qelva::os::LMEM_ZEROINIT, 8);
            observe();
            // After an injected failure block is null, which LocalFree accepts.
            qelva::os::LocalFree(block);
            return block != nullptr;
        }
        case Call::CreateEventA: {
            qelva::os::HANDLE event =
                qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
            observe();
            // After a failed create this closes nullptr, which is refused and sets an error of its
            // own; the one under test is already saved.
            qelva::os::CloseHandle(event);
            return event != nullptr;
        }
        case Call::TlsAlloc: {
            qelva::os::DWORD index = qelva::os::TlsAlloc();
            observe();
            qelva::os::TlsFree(index);
            return index != qelva::os::TLS_OUT_OF_INDEXES;
        }
        case Call::TlsSetValue:
            return observe(qelva::os::TlsSetValue(slot, &bytes) != qelva::os::FALSE);
        case Call::CreateFileA: {
            qelva::os::HANDLE file = qelva::test::openDevice(driver.path());
            observe();
            qelva::os::CloseHandle(file);
            return file != qelva::os::INVALID_HANDLE_VALUE;
        }
        case Call::DeviceIoControl:
            return observe(qelva::os::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0,
                                                      &bytes, nullptr) != qelva::os::FALSE);
        case Call::GetOverlappedResult: {
            // A zeroed record reads as a request that has completed without error, so the call
            // succeeds at once unless a fault is injected.
            qelva::os::OVERLAPPED record{};
            return observe(qelva::os::GetOverlappedResult(device, &record, &bytes,
                                                          qelva::os::FALSE) != qelva::os::FALSE);
        }
        case Call::CloseHandle: {
            qelva::os::HANDLE event =
                qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
            bool closed = observe(qelva::os::CloseHandle(event) != qelva::os::FALSE);
            if (!closed) {
                // Must come before the second close, which an armed fault could otherwise fail as
                // well, leaving the event open.
                qelva::emu::clearFaults();
                EXPECT_TRUE(qelva::os::CloseHandle(event))
                    << "a failed close leaves the handle open";
            }
            return closed;
        }
        default:
            // A Call value without a case fails the test instead of passing unnoticed.
            ADD_FAILURE() << "no attempt for " << qelva::emu::callName(call);
            return false;
        }
    }

    qelva::sim::ScriptedDriver driver{qelva::sim::devicePath(0x40)};
    qelva::os::HANDLE device = qelva::os::INVALID_HANDLE_VALUE;
    qelva::os::DWORD slot = qelva::os::TLS_OUT_OF_INDEXES;
    qelva::os::DWORD observedError = 0;
};

// CloseHandle is left out because its attempt clears the faults after the first failure, so a run
// of three could not be seen. It has a test of its own below.
const Call injectedCalls[] = {Call::LocalAlloc,         Call::CreateEventA, Call::TlsAlloc,
                              Call::TlsSetValue,        Call::CreateFileA,  Call::DeviceIoControl,
                              Call::GetOverlappedResult};

TEST_F(FaultInjectionTest, FailsAfterNSuccessesForMCalls) {
    for (Call call : injectedCalls) {
        SCOPED_TRACE(qelva::emu::callName(call));
        // Two successes, then three failures: attempts 3, 4 and 5 fail, and 6 and 7 succeed again.
        qelva::emu::failCall(call, 0xE0000042, 2, 3);
        const bool expected[] = {true, true, false, false, false, true, true};
        for (bool succeeds : expected) {
            // Keeps a code left by the previous attempt from passing for the one expected now.
            qelva::os::SetLastError(0);
            EXPECT_EQ(attempt(call), succeeds);
            if (!succeeds) {
                EXPECT_EQ(observedError, 0xE0000042u);
            }
        }
        // Only failures count, not the four attempts that succeeded.
        EXPECT_EQ(qelva::emu::injectedFailures(call), 3u);
        qelva::emu::clearFaults();
    }
}

TEST_F(FaultInjectionTest, FailsForGoodUntilCleared) {
    for (Call call : injectedCalls) {
        SCOPED_TRACE(qelva::emu::callName(call));
        // Without the two counts the fault starts at the first attempt and does not run out.
        qelva::emu::failCall(call, qelva::os::ERROR_NOT_ENOUGH_MEMORY);
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(attempt(call));
        qelva::emu::clearFaults();
        EXPECT_TRUE(attempt(call));
    }
}

TEST_F(FaultInjectionTest, AFailedCloseLeavesTheHandleOpen) {
    qelva::emu::failCall(Call::CloseHandle, qelva::os::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_FALSE(attempt(Call::CloseHandle));
    // The fault is gone by now on two grounds: its single failure is used up, and the first
    // attempt cleared all faults.
    EXPECT_TRUE(attempt(Call::CloseHandle));
}

TEST_F(FaultInjectionTest, AnInjectedRequestFailureNeverReachesTheDriver) {
    qelva::emu::failCall(Call::DeviceIoControl, qelva::os::ERROR_BAD_COMMAND, 0, 1);
    // Starts at 5, so the zero expected below shows that the failing call wrote the count.
    qelva::os::DWORD bytes = 5;
    EXPECT_FALSE(
        qelva::os::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(driver.requests().empty());
}

TEST_F(FaultInjectionTest, EveryCallHasAName) {
    // Walks from 0 up to Call::Count, so a value added before Count is covered without a change
    // here.
    for (unsigned i = 0; i < static_cast<unsigned>(Call::Count); ++i)
        EXPECT_STRNE(qelva::emu::callName(static_cast<Call>(i)), "?");
    EXPECT_STREQ(qelva::emu::callName(Call::CreateFileA), "CreateFileA");
}

} // namespace
