// The net's timestamps as wall-clock time. socketcand stamps each frame with
// the kernel's receive time in seconds since 1970, and its clients take it
// as such; a net's timestamps count from an arbitrary start (the machine's
// boot, a process's start). The gateway adds one fixed offset per handle:
// taken from the net's clock command where the backend has one (7: the
// clock now, 8: its ticks per second), else at the first frame received.
#pragma once

#include "qelva.h"

#include <cstdint>

namespace qelva::gateway {

class NetClock {
  public:
    // Reads the net's clock when its backend offers the commands.
    void start(QelvaHandle handle);
    // Microseconds since 1970 of a net timestamp.
    uint64_t wallClockUs(uint64_t netTicks);

  private:
    bool known_ = false;
    uint64_t ticksPerSecond_ = 1000000;
    int64_t offsetUs_ = 0;

    uint64_t microsecondsOf(uint64_t ticks) const;
};

// Microseconds since 1970 now.
uint64_t wallClockNowUs();

// A record's timestamp, in the net's ticks.
inline uint64_t ticksOf(const FrameRecordX &record) {
    return static_cast<uint64_t>(record.timestampHigh) << 32 | record.timestampLow;
}

} // namespace qelva::gateway
