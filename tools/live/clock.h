// The clocks of the live commands, in microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace qelva::tool {

// Follows the system clock, which may be set forwards or backwards, so a difference of two
// readings need not be the time passed.
inline uint64_t wallClockUs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Never runs backwards, but its zero is arbitrary: only differences mean something.
inline uint64_t monotonicUs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

inline void sleepUs(uint64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

} // namespace qelva::tool
