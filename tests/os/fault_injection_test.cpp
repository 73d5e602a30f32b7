// Injected faults: each call fails with the chosen code after N successes,
// for M calls or for good, and does nothing else when it fails.
#include "os_test_support.h"
#include "scripted_driver.h"

#include <functional>

namespace {

using emu::Call;

// Injects failures into single OS calls and checks how many attempts fail, with which code, and
// what the failed call leaves behind. A test arms a fault with failCall and then runs attempt,
// which makes one call of the chosen kind, stores its last error in observedError and undoes what
// it created. The armed faults are global to the emulation, so they have to be cleared before
// another call is tested and before the fixture frees its device and slot.
class FaultInjectionTest : public ostest::EmuTest {
  protected:
    void SetUp() override {
        EmuTest::SetUp();
        device = ostest::openDevice(driver.path());
        ASSERT_NE(device, qos::INVALID_HANDLE_VALUE);
        slot = qos::TlsAlloc();
    }
    void TearDown() override {
        // Faults go first: one still armed for CloseHandle would make the close below fail and
        // leave the device open.
        emu::clearFaults();
        qos::CloseHandle(device);
        qos::TlsFree(slot);
        EmuTest::TearDown();
    }

    // Keeps the last-error value the call under test left.
    bool observe(bool succeeded = true) {
        observedError = qos::GetLastError();
        return succeeded;
    }

    // One attempt of a call; true when it succeeded. Cleans up after itself.
    bool attempt(Call call) {
        qos::DWORD bytes = 0;
        switch (call) {
        case Call::LocalAlloc: {
            void *block = qos::LocalAlloc(qos::LMEM_ZEROINIT, 8);
            observe();
            qos::LocalFree(block);
            return block != nullptr;
        }
        case Call::CreateEventA: {
            qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
            // The error is read before the cleanup. After an injected failure event is null, and
            // closing a null handle sets ERROR_INVALID_HANDLE over the injected code.
            observe();
            qos::CloseHandle(event);
            return event != nullptr;
        }
        case Call::TlsAlloc: {
            qos::DWORD index = qos::TlsAlloc();
            observe();
            qos::TlsFree(index);
            return index != qos::TLS_OUT_OF_INDEXES;
        }
        case Call::TlsSetValue:
            return observe(qos::TlsSetValue(slot, &bytes) != qos::FALSE);
        case Call::CreateFileA: {
            qos::HANDLE file = ostest::openDevice(driver.path());
            observe();
            qos::CloseHandle(file);
            return file != qos::INVALID_HANDLE_VALUE;
        }
        // The code has no script in these tests and the driver answers it with success, so a
        // failure seen here comes from the injection.
        case Call::DeviceIoControl:
            return observe(qos::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0, &bytes,
                                                nullptr) != qos::FALSE);
        case Call::GetOverlappedResult: {
            // No request was issued on this record. Its zeroed Internal reads as finished without
            // error, so the call succeeds at once unless a fault is armed.
            qos::OVERLAPPED record{};
            return observe(qos::GetOverlappedResult(device, &record, &bytes, qos::FALSE) !=
                           qos::FALSE);
        }
        case Call::CloseHandle: {
            qos::HANDLE event = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
            bool closed = observe(qos::CloseHandle(event) != qos::FALSE);
            if (!closed) {
                // The injected fault has to be removed before the event can really be closed. This
                // ends the whole injection, also any failures that were still to come.
                emu::clearFaults();
                EXPECT_TRUE(qos::CloseHandle(event)) << "a failed close leaves the handle open";
            }
            return closed;
        }
        // A call added to injectedCalls needs its own case above, or its tests fail here.
        default:
            ADD_FAILURE() << "no attempt for " << emu::callName(call);
            return false;
        }
    }

    sim::ScriptedDriver driver{sim::devicePath(0x40)};
    qos::HANDLE device = qos::INVALID_HANDLE_VALUE;
    qos::DWORD slot = qos::TLS_OUT_OF_INDEXES;
    qos::DWORD observedError = 0;
};

// CloseHandle is not in the list because attempt clears the faults after a failed close, which
// would cut a run of three failures down to one. It has its own test below.
const Call injectedCalls[] = {Call::LocalAlloc,         Call::CreateEventA, Call::TlsAlloc,
                              Call::TlsSetValue,        Call::CreateFileA,  Call::DeviceIoControl,
                              Call::GetOverlappedResult};

TEST_F(FaultInjectionTest, FailsAfterNSuccessesForMCalls) {
    for (Call call : injectedCalls) {
        SCOPED_TRACE(emu::callName(call));
        // Two calls pass, the next three fail, and then the fault is used up: attempts 1 and 2
        // succeed, 3 to 5 fail with 0xE0000042, 6 and 7 succeed again.
        emu::failCall(call, 0xE0000042, 2, 3);
        const bool expected[] = {true, true, false, false, false, true, true};
        for (bool succeeds : expected) {
            qos::SetLastError(0);
            EXPECT_EQ(attempt(call), succeeds);
            if (!succeeds) {
                EXPECT_EQ(observedError, 0xE0000042u);
            }
        }
        EXPECT_EQ(emu::injectedFailures(call), 3u);
        emu::clearFaults();
    }
}

TEST_F(FaultInjectionTest, FailsForGoodUntilCleared) {
    for (Call call : injectedCalls) {
        SCOPED_TRACE(emu::callName(call));
        // Without the two numbers the fault starts with the first call and does not run out;
        // clearFaults alone ends it.
        emu::failCall(call, qos::ERROR_NOT_ENOUGH_MEMORY);
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(attempt(call));
        emu::clearFaults();
        EXPECT_TRUE(attempt(call));
    }
}

TEST_F(FaultInjectionTest, AFailedCloseLeavesTheHandleOpen) {
    emu::failCall(Call::CloseHandle, qos::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_FALSE(attempt(Call::CloseHandle));
    EXPECT_TRUE(attempt(Call::CloseHandle));
}

TEST_F(FaultInjectionTest, AnInjectedRequestFailureNeverReachesTheDriver) {
    emu::failCall(Call::DeviceIoControl, qos::ERROR_BAD_COMMAND, 0, 1);
    qos::DWORD bytes = 5;
    EXPECT_FALSE(qos::DeviceIoControl(device, 0x80002018, nullptr, 0, nullptr, 0, &bytes, nullptr));
    // The byte count is set to 0 even though the request list below shows that the driver was not
    // asked.
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(driver.requests().empty());
}

TEST_F(FaultInjectionTest, EveryCallHasAName) {
    // Count is the end marker of the enumeration, so the loop covers the values below it. A call
    // without a name would come back as "?".
    for (unsigned i = 0; i < static_cast<unsigned>(Call::Count); ++i)
        EXPECT_STRNE(emu::callName(static_cast<Call>(i)), "?");
    EXPECT_STREQ(emu::callName(Call::CreateFileA), "CreateFileA");
}

} // namespace
