// Fault plans per emulated call: succeed N more times, then fail M times or
// for good with a chosen last-error value.
#include "fault_injection.h"

#include <atomic>
#include <mutex>

namespace qelva::emu {

// A call's bit is set exactly while its plan has failures left; the bits change only under
// planLock but are read without it.
std::atomic<uint32_t> armedCalls{0};

namespace {

constexpr unsigned kCallCount = static_cast<unsigned>(Call::Count);
static_assert(kCallCount <= 32, "one bit per call in the armed mask");

struct FaultPlan {
    qelva::os::DWORD error;
    uint32_t successesLeft;
    uint32_t failuresLeft;
    uint32_t failuresProduced;
};

std::mutex planLock;
FaultPlan plans[kCallCount];

const char *const callNames[] = {
#define QELVA_EMU_CALL_NAME(name) #name,
    QELVA_EMU_CALLS(QELVA_EMU_CALL_NAME)
#undef QELVA_EMU_CALL_NAME
};
static_assert(sizeof(callNames) / sizeof(callNames[0]) == kCallCount, "a name per call");

uint32_t bitOf(Call call) {
    return 1u << static_cast<unsigned>(call);
}

} // namespace

const char *callName(Call call) {
    unsigned index = static_cast<unsigned>(call);
    return index < kCallCount ? callNames[index] : "?";
}

// Replaces the call's plan. With successesFirst 2 and times 3, calls 1 and 2 go through, calls 3
// to 5 fail, and later calls go through again. A times of 0 disarms the call. failuresProduced is
// left alone here, so it adds up over successive plans until clearFaults().
void failCall(Call call, qelva::os::DWORD error, uint32_t successesFirst, uint32_t times) {
    std::lock_guard<std::mutex> hold(planLock);
    FaultPlan &plan = plans[static_cast<unsigned>(call)];
    plan.error = error;
    plan.successesLeft = successesFirst;
    plan.failuresLeft = times;
    if (times != 0)
        armedCalls.fetch_or(bitOf(call));
    else
        armedCalls.fetch_and(~bitOf(call));
}

void clearFaults() {
    std::lock_guard<std::mutex> hold(planLock);
    armedCalls.store(0);
    for (FaultPlan &plan : plans)
        plan = FaultPlan{};
}

uint32_t injectedFailures(Call call) {
    std::lock_guard<std::mutex> hold(planLock);
    return plans[static_cast<unsigned>(call)].failuresProduced;
}

bool plannedFailure(Call call) {
    qelva::os::DWORD error = 0;
    {
        std::lock_guard<std::mutex> hold(planLock);
        FaultPlan &plan = plans[static_cast<unsigned>(call)];
        // The caller tested the armed bit without the lock, so another thread may have used up or
        // cleared the plan since.
        if (plan.failuresLeft == 0)
            return false;
        if (plan.successesLeft > 0) {
            --plan.successesLeft;
            return false;
        }
        // kForever is never counted down, so such a plan stays armed until it is replaced or
        // cleared.
        if (plan.failuresLeft != kForever && --plan.failuresLeft == 0)
            armedCalls.fetch_and(~bitOf(call));
        ++plan.failuresProduced;
        error = plan.error;
    }
    // The code was copied under the lock, so a new plan made meanwhile cannot change the error
    // this failure reports.
    qelva::os::SetLastError(error);
    return true;
}

} // namespace qelva::emu
