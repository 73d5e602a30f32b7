// One frame on the virtual bus, in a form that holds any of the three record
// formats, and the conversions between it and the records.
#pragma once

#include "qelva.h"

#include <cstdint>

namespace loopback {

struct BusFrame {
    uint32_t id;
    uint8_t len;
    uint8_t flags;      // FRAMEX_FLAG_* bits; 0 for frames sent as FrameRecord(T)
    bool stamped;       // timestamp holds the time of sending
    uint64_t timestamp; // microseconds of the plug-in's clock
    uint8_t data[64];   // classic records carry the first 8 bytes
};

BusFrame busFrameOf(const FrameRecord &record);
BusFrame busFrameOf(const FrameRecordT &record);
BusFrame busFrameOf(const FrameRecordX &record);

void storeFrame(const BusFrame &frame, FrameRecord &record);
void storeFrame(const BusFrame &frame, FrameRecordT &record);
void storeFrame(const BusFrame &frame, FrameRecordX &record);

// The plug-in's clock: microseconds since the library was loaded.
uint64_t nowMicroseconds();

} // namespace loopback
