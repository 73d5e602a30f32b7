/*
 * Maps a net's tick counter to wall-clock microseconds by scaling the ticks and adding an offset.
 * The offset is fixed either in start(), from the net's own clock, or by the first timestamp
 * converted afterwards. From then on it does not change until the next start(), so the spacing
 * between frames follows the net's clock even if the system time is adjusted.
 */
#include "net_clock.h"

#include <chrono>
#include <cstring>

namespace qelva::gateway {

namespace {

constexpr uint32_t CMD_READ_CLOCK = 7;      // out 8: the net's clock now
constexpr uint32_t CMD_CLOCK_FREQUENCY = 8; // out 8: its ticks per second
constexpr uint64_t MICROSECONDS = 1000000;

// Commands may write more than their value: a roomy, zeroed reply buffer.
bool readWord(QelvaHandle handle, uint32_t command, uint64_t &value) {
    alignas(8) unsigned char reply[256] = {};
    if (canIoctl(handle, command, reply) != QELVA_SUCCESS)
        return false;
    std::memcpy(&value, reply, sizeof value);
    return true;
}

} // namespace

uint64_t wallClockNowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Whole seconds and remainder are scaled apart, because ticks * 1000000 would overflow 64 bits
// after about five hours at 1 GHz. At 10 MHz, 25000000 ticks give 2 * 1000000 + 5000000 * 1000000
// / 10000000 = 2500000.
uint64_t NetClock::microsecondsOf(uint64_t ticks) const {
    if (ticksPerSecond_ == MICROSECONDS)
        return ticks;
    return ticks / ticksPerSecond_ * MICROSECONDS +
           ticks % ticksPerSecond_ * MICROSECONDS / ticksPerSecond_;
}

void NetClock::start(QelvaHandle handle) {
    known_ = false;
    ticksPerSecond_ = MICROSECONDS;
    uint64_t frequency = 0;
    uint64_t now = 0;
    // Zero would divide by zero later; the upper bound keeps the remainder's product below 10^15.
    if (!readWord(handle, CMD_CLOCK_FREQUENCY, frequency) || frequency == 0 ||
        frequency > 1000000000ull || !readWord(handle, CMD_READ_CLOCK, now))
        return; // taken at the first frame
    ticksPerSecond_ = frequency;
    offsetUs_ = static_cast<int64_t>(wallClockNowUs() - microsecondsOf(now));
    known_ = true;
}

uint64_t NetClock::wallClockUs(uint64_t netTicks) {
    uint64_t micros = microsecondsOf(netTicks);
    if (!known_) {
        // The frame that fixes the offset is stamped with the present time. A net clock ahead of
        // the wall clock wraps the subtraction, which the cast turns into a negative offset.
        offsetUs_ = static_cast<int64_t>(wallClockNowUs() - micros);
        known_ = true;
    }
    return static_cast<uint64_t>(static_cast<int64_t>(micros) + offsetUs_);
}

} // namespace qelva::gateway
