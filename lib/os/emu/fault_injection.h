// The emulation's side of fault injection: each emulated call asks first
// whether a test wants it to fail.
#pragma once

#include "emu_control.h"

#include <atomic>
#include <cstdint>

namespace qelva::emu {

// One bit per call that has a fault plan.
extern std::atomic<uint32_t> armedCalls;

// The plan's verdict for an armed call.
bool plannedFailure(Call call);

// True when `call` must fail now; the thread's last-error value then holds
// the injected code. Costs one relaxed load, in the caller, while no fault is
// planned.
inline bool injectedFailure(Call call) {
    uint32_t bit = 1u << static_cast<unsigned>(call);
    if (__builtin_expect((armedCalls.load(std::memory_order_relaxed) & bit) == 0, 1))
        return false;
    return plannedFailure(call);
}

} // namespace qelva::emu
