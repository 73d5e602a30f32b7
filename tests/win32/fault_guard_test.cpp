// The fault guard on Windows: every kind of fault inside a guarded call comes
// back as its code, the thread carries on normally afterwards, guards nest and
// run on many threads, and whatever is not a guarded fault still reaches the
// application's own handlers.
#include "os.h"
#include "qelva.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct GuardOutcome {
    bool completed;
    uint32_t result;
    uint32_t faultCode;
};

GuardOutcome guarded(qelva::os::GuardedWork work, void *context = nullptr) {
    GuardOutcome outcome{false, 0xBADu, 0};
    outcome.completed = qelva::os::runGuarded(work, context, &outcome.result, &outcome.faultCode);
    return outcome;
}

void *readOnlyPage() {
    static void *page = [] {
        void *memory = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
        return memory;
    }();
    return page;
}

uint32_t writeNull(void *) {
    *static_cast<volatile uint32_t *>(nullptr) = 1;
    return 1;
}
// Held in a volatile so that the compiler cannot see the bad address.
volatile uintptr_t unmappedAddress = 16;
uint32_t readUnmapped(void *) {
    return *reinterpret_cast<volatile uint32_t *>(unmappedAddress);
}
uint32_t writeReadOnly(void *) {
    *static_cast<volatile uint32_t *>(readOnlyPage()) = 1;
    return 1;
}
uint32_t illegalInstruction(void *) {
    __asm__ volatile("ud2");
    return 1;
}
uint32_t privilegedInstruction(void *) {
    __asm__ volatile("hlt");
    return 1;
}
uint32_t divideByZero(void *) {
    volatile uint32_t divisor = 0;
    return 10u / divisor;
}
volatile uint32_t neverReached = 0xFFFFFFFF;
uint32_t recurse(uint32_t depth) {
    if (depth == neverReached)
        return 0;
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + static_cast<uint32_t>(frame[0]);
}
uint32_t overflowStack(void *) {
    return recurse(0);
}
uint32_t throwCppException(void *) {
    throw std::runtime_error("escapes the work");
}
uint32_t raiseSoftwareFault(void *) {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    return 1;
}

struct FaultCase {
    const char *what;
    qelva::os::GuardedWork work;
    uint32_t faultCode;
};

const FaultCase faultCases[] = {
    {"write through a null pointer", writeNull, 0xC0000005},
    {"read from an unmapped address", readUnmapped, 0xC0000005},
    {"write to a read-only page", writeReadOnly, 0xC0000005},
    {"raised access violation", raiseSoftwareFault, 0xC0000005},
    {"illegal instruction", illegalInstruction, 0xC000001D},
    {"privileged instruction", privilegedInstruction, 0xC0000096},
    {"integer division by zero", divideByZero, 0xC0000094},
    {"stack overflow", overflowStack, 0xC00000FD},
    {"C++ exception escaping the work", throwCppException, qelva::os::EXCEPTION_CPP_EXCEPTION},
};

// The header's inline reading of the thread block trips the optimiser's
// bounds warning; the read is the platform's documented one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void *exceptionChainHead() {
    return reinterpret_cast<NT_TIB *>(NtCurrentTeb())->ExceptionList;
}
#pragma GCC diagnostic pop

TEST(FaultGuard, EachFaultComesBackAsItsCode) {
    for (const FaultCase &fault : faultCases) {
        SCOPED_TRACE(fault.what);
        void *chainBefore = exceptionChainHead();
        GuardOutcome outcome = guarded(fault.work);
        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(outcome.faultCode, fault.faultCode);
        EXPECT_EQ(exceptionChainHead(), chainBefore)
            << "the thread's handler chain was left changed";
    }
}

TEST(FaultGuard, ThreadCarriesOnAfterRepeatedFaults) {
    // The stack guard page, the handler chain and C++ exceptions all still work.
    for (int round = 0; round < 3; ++round) {
        for (const FaultCase &fault : faultCases) {
            SCOPED_TRACE(fault.what);
            EXPECT_EQ(guarded(fault.work).faultCode, fault.faultCode);
        }
        EXPECT_THROW(throw std::runtime_error("after the faults"), std::runtime_error);
    }
}

uint32_t returnContext(void *context) {
    return *static_cast<uint32_t *>(context);
}

TEST(FaultGuard, WorkWithoutFaultGivesItsResult) {
    uint32_t value = 0xE0000012;
    GuardOutcome outcome = guarded(returnContext, &value);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.result, 0xE0000012u);
}

uint32_t setLastError(void *) {
    SetLastError(4321);
    return 0;
}
uint32_t leaveLastError(void *) {
    return 0;
}

TEST(FaultGuard, LastErrorIsTheWorksAlone) {
    SetLastError(1234);
    guarded(leaveLastError);
    EXPECT_EQ(GetLastError(), 1234u);
    guarded(setLastError);
    EXPECT_EQ(GetLastError(), 4321u);
}

uint32_t faultInsideInnerGuard(void *) {
    GuardOutcome inner = guarded(writeNull);
    return inner.completed ? 1 : inner.faultCode == 0xC0000005 ? 42 : 2;
}
uint32_t faultAfterInnerGuard(void *) {
    uint32_t value = 7;
    if (!guarded(returnContext, &value).completed)
        return 1;
    return divideByZero(nullptr);
}
uint32_t cppExceptionInsideInnerGuard(void *) {
    GuardOutcome inner = guarded(throwCppException);
    return inner.faultCode == qelva::os::EXCEPTION_CPP_EXCEPTION ? 43 : 2;
}

TEST(FaultGuard, InnerGuardCatchesItsOwnFault) {
    GuardOutcome outer = guarded(faultInsideInnerGuard);
    EXPECT_TRUE(outer.completed);
    EXPECT_EQ(outer.result, 42u);
    outer = guarded(cppExceptionInsideInnerGuard);
    EXPECT_TRUE(outer.completed);
    EXPECT_EQ(outer.result, 43u);
}

TEST(FaultGuard, OuterGuardCatchesFaultAfterInnerGuardEnded) {
    GuardOutcome outer = guarded(faultAfterInnerGuard);
    EXPECT_FALSE(outer.completed);
    EXPECT_EQ(outer.faultCode, 0xC0000094u);
}

TEST(FaultGuard, ManyThreadsFaultAtOnce) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&wrong, t] {
            for (int i = 0; i < rounds; ++i) {
                uint32_t value = static_cast<uint32_t>(t * rounds + i);
                const bool fault = (i + t) % 2 == 0;
                GuardOutcome outcome = fault ? guarded(writeNull) : guarded(returnContext, &value);
                const bool right = fault ? !outcome.completed && outcome.faultCode == 0xC0000005
                                         : outcome.completed && outcome.result == value;
                if (!right)
                    ++wrong;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The application's own handler, called after the guard's: it takes the one
// code a test announces and lets the raiser carry on.
std::atomic<DWORD> applicationTakes{0};
std::atomic<DWORD> applicationSaw{0};
LONG CALLBACK applicationHandler(EXCEPTION_POINTERS *exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != applicationTakes.load())
        return EXCEPTION_CONTINUE_SEARCH;
    applicationSaw = code;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class ApplicationHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        uint32_t value = 0;
        guarded(returnContext, &value); // the guard's handler is installed first
        handler = AddVectoredExceptionHandler(0, applicationHandler);
        applicationTakes = EXCEPTION_ACCESS_VIOLATION;
        applicationSaw = 0;
    }
    void TearDown() override { RemoveVectoredExceptionHandler(handler); }
    void *handler = nullptr;
};

TEST_F(ApplicationHandler, SeesFaultsOutsideGuards) {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    EXPECT_EQ(applicationSaw.load(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

TEST_F(ApplicationHandler, DoesNotSeeGuardedFaults) {
    EXPECT_EQ(guarded(raiseSoftwareFault).faultCode, 0xC0000005u);
    EXPECT_EQ(applicationSaw.load(), 0u);
}

// Exceptions that are not faults. Debugger notifications may be consumed by
// the platform itself when no debugger is attached, so only the others are
// sure to reach the application; none of them may be taken by the guard.
struct SoftwareExceptionCase {
    const char *what;
    DWORD code;
    bool surelyReachesApplication;
};

const SoftwareExceptionCase notFaults[] = {
    {"thread naming", 0x406D1388, false},
    {"debugger output", 0x40010006, false},
    {"C++ exception of another compiler", 0xE06D7363, true},
    {"another component's own code", 0xE0510001, true},
};

DWORD raisedCode = 0;
uint32_t raiseAndCarryOn(void *) {
    RaiseException(raisedCode, 0, 0, nullptr);
    return 9;
}

TEST_F(ApplicationHandler, GetsExceptionsThatAreNotFaultsInsideGuards) {
    for (const SoftwareExceptionCase &exception : notFaults) {
        SCOPED_TRACE(exception.what);
        applicationTakes = exception.code;
        applicationSaw = 0;
        raisedCode = exception.code;
        GuardOutcome outcome = guarded(raiseAndCarryOn);
        EXPECT_TRUE(outcome.completed) << std::hex << outcome.faultCode;
        EXPECT_EQ(outcome.result, 9u);
        if (exception.surelyReachesApplication) {
            EXPECT_EQ(applicationSaw.load(), exception.code);
        }
    }
}

// Exceptions that nothing inside the guarded work handles, whatever their
// kind, end the work and come back as their code; so they do from a
// formatting function, as 87.
struct UnhandledCase {
    DWORD code;
    DWORD flags;
};
const UnhandledCase unhandled[] = {
    {0xE0000001, 0}, {0xE06D7363, EXCEPTION_NONCONTINUABLE}, {0x80000001, 0},
    {0x40000015, 0}, {0xE0510001, EXCEPTION_NONCONTINUABLE},
};

DWORD unhandledFlags = 0;
uint32_t raiseUnhandled(void *) {
    RaiseException(raisedCode, unhandledFlags, 0, nullptr);
    return 9;
}

// Caught on 32-bit x86, where the guard joins the thread's frame chain; the
// 64-bit build catches faults only.
constexpr bool catchesEveryUnhandledException = sizeof(void *) == 4;

TEST(FaultGuard, AnUnhandledExceptionOfAnyKindComesBackAsItsCode) {
    if (!catchesEveryUnhandledException)
        GTEST_SKIP() << "the 64-bit guard catches faults only";
    for (const UnhandledCase &exception : unhandled) {
        SCOPED_TRACE(exception.code);
        raisedCode = exception.code;
        unhandledFlags = exception.flags;
        for (int round = 0; round < 3; ++round) {
            GuardOutcome outcome = guarded(raiseUnhandled);
            EXPECT_FALSE(outcome.completed);
            EXPECT_EQ(outcome.faultCode, exception.code);
        }
        uint32_t value = 5;
        EXPECT_EQ(guarded(returnContext, &value).result, 5u) << "the thread carries on";
    }
}

TEST(FaultGuard, AFormattingFunctionAnswersAGuardPageWith87) {
    if (!catchesEveryUnhandledException)
        GTEST_SKIP() << "the 64-bit guard catches faults only";
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    void *page = VirtualAlloc(nullptr, info.dwPageSize, MEM_COMMIT | MEM_RESERVE,
                              PAGE_READWRITE | PAGE_GUARD);
    ASSERT_NE(page, nullptr);
    qelva::os::SetLastError(0);
    EXPECT_EQ(canFormatError(QELVA_RX_TIMEOUT, 0, static_cast<char *>(page), 64),
              QELVA_INVALID_PARAMETER);
    EXPECT_EQ(qelva::os::GetLastError(), 0x80000001u) << "the guard-page violation's code";
    // The page lost its guard with the first touch and takes the text now.
    EXPECT_EQ(canFormatError(QELVA_RX_TIMEOUT, 0, static_cast<char *>(page), 64), QELVA_SUCCESS);
    VirtualFree(page, 0, MEM_RELEASE);
}

} // namespace
