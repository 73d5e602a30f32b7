// The fault guard: faults and escaping exceptions inside a guarded call are
// caught with their codes; guards nest and run on many threads at once.
#include "os_test_support.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs small work functions through runGuarded and checks the three things it hands back: its
// return value, the work's result and the fault code. A completed call writes the result and
// leaves the code alone, while a faulting call does the reverse. The work functions share one
// signature, so the table, the nesting test and the threaded test can pass them around freely.
uint32_t returnsSeven(void *) {
    return 7;
}

// Not watched by the thread sanitizer: the access never happens, so several
// threads "writing" the same unmapped word are no race.
__attribute__((no_sanitize("thread"))) uint32_t writesToAnUnmappedAddress(void *) {
    *qelva::test::unmappedWord() = 1;
    // Reached only if the write did not fault; the guarded call would then complete, and the tests
    // that expect a fault would fail.
    return 0;
}

__attribute__((no_sanitize("thread"))) uint32_t readsFromAnUnmappedAddress(void *) {
    return *qelva::test::unmappedWord();
}

// The undefined-behaviour sanitizer is off here because it would check the divisor and report the
// division itself.
__attribute__((no_sanitize("undefined"))) uint32_t dividesByZero(void *context) {
    // Reading the divisor from the caller through a volatile keeps the compiler from knowing it is
    // zero and folding the division away.
    volatile uint32_t zero = *static_cast<uint32_t *>(context);
    return 10 / zero;
}

uint32_t executesAnIllegalInstruction(void *) {
    // Does not return, hence no return statement. On x86 it becomes an undefined instruction,
    // which raises the fault.
    __builtin_trap();
}

uint32_t throwsAnException(void *) {
    throw std::runtime_error("escapes");
}

struct GuardCase {
    const char *intent;
    qelva::os::GuardedWork work;
    uint32_t faultCode;
};

const GuardCase faultCases[] = {
    {"write to an unmapped address", writesToAnUnmappedAddress,
     qelva::os::EXCEPTION_ACCESS_VIOLATION},
    {"read from an unmapped address", readsFromAnUnmappedAddress,
     qelva::os::EXCEPTION_ACCESS_VIOLATION},
    {"integer division by zero", dividesByZero, qelva::os::EXCEPTION_INT_DIVIDE_BY_ZERO},
    {"illegal instruction", executesAnIllegalInstruction, qelva::os::EXCEPTION_ILLEGAL_INSTRUCTION},
    {"C++ exception", throwsAnException, qelva::os::EXCEPTION_CPP_EXCEPTION},
};

TEST(FaultGuardTest, WorkWithoutFaultGivesItsResult) {
    uint32_t result = 0;
    // A marker other than zero, so that a code cleared on success would show.
    uint32_t code = 99;
    EXPECT_TRUE(qelva::os::runGuarded(returnsSeven, nullptr, &result, &code));
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(code, 99u); // untouched
}

TEST(FaultGuardTest, FaultsAreCaughtWithTheirCodes) {
    for (const GuardCase &c : faultCases) {
        SCOPED_TRACE(c.intent);
        // The divisor for dividesByZero; the other work functions in the table ignore their
        // context.
        uint32_t zero = 0;
        uint32_t result = 123;
        uint32_t code = 0;
        EXPECT_FALSE(qelva::os::runGuarded(c.work, &zero, &result, &code));
        EXPECT_EQ(code, c.faultCode);
        EXPECT_EQ(result, 123u); // untouched
        // The thread goes on normally, and the guard works again.
        EXPECT_TRUE(qelva::os::runGuarded(returnsSeven, nullptr, &result, &code));
        EXPECT_EQ(result, 7u);
    }
}

struct NestedOutcome {
    bool innerCompleted;
    uint32_t innerCode;
};

// Returns 5 although its inner call faulted, so the outer guard must report completion: a fault
// belongs to the innermost guard around it.
uint32_t runsAFaultingInnerGuard(void *context) {
    auto *outcome = static_cast<NestedOutcome *>(context);
    uint32_t result = 0;
    outcome->innerCompleted =
        qelva::os::runGuarded(writesToAnUnmappedAddress, nullptr, &result, &outcome->innerCode);
    return 5;
}

// The inner guard has ended before the fault, so the outer one must catch it. That works only if
// leaving the inner guard puts the outer one back in force.
uint32_t faultsAfterACleanInnerGuard(void *) {
    uint32_t result = 0;
    uint32_t code = 0;
    qelva::os::runGuarded(returnsSeven, nullptr, &result, &code);
    return writesToAnUnmappedAddress(nullptr);
}

TEST(FaultGuardTest, GuardsNest) {
    // Starts as true, so the false expected below must come from the inner call.
    NestedOutcome outcome{true, 0};
    uint32_t result = 0;
    uint32_t code = 0;
    EXPECT_TRUE(qelva::os::runGuarded(runsAFaultingInnerGuard, &outcome, &result, &code));
    EXPECT_FALSE(outcome.innerCompleted);
    EXPECT_EQ(outcome.innerCode, qelva::os::EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(result, 5u);

    EXPECT_FALSE(qelva::os::runGuarded(faultsAfterACleanInnerGuard, nullptr, &result, &code));
    EXPECT_EQ(code, qelva::os::EXCEPTION_ACCESS_VIOLATION);
}

TEST(FaultGuardTest, ManyThreadsFaultAtOnce) {
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&caught] {
            for (int i = 0; i < 200; ++i) {
                uint32_t result = 0;
                uint32_t code = 0;
                bool faulting = (i % 2) == 0;
                bool completed = qelva::os::runGuarded(
                    faulting ? writesToAnUnmappedAddress : returnsSeven, nullptr, &result, &code);
                // Accepts both right outcomes: an even i must fail with the access-violation code,
                // an odd i must complete with 7.
                if (completed != faulting &&
                    (faulting ? code == qelva::os::EXCEPTION_ACCESS_VIOLATION : result == 7))
                    caught.fetch_add(1);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(caught.load(), 8 * 200);
}

} // namespace
