/*
 * Converts between the three record formats and the single frame form used on the bus, and
 * supplies the clock for timestamps. busFrameOf leaves the time zero and the frame unstamped;
 * storeFrame copies the time into records that have one without checking `stamped`, so callers
 * must set it first.
 */
#include "bus_frame.h"

#include <chrono>
#include <cstring>

namespace loopback {

namespace {

constexpr size_t CLASSIC_DATA = sizeof(FrameRecord::data);
// The X conversions copy by the destination's size, so a smaller source would be read past its
// end.
static_assert(sizeof(BusFrame::data) == sizeof(FrameRecordX::data), "a bus frame holds X data");

// The array reference makes a record with another data size fail to compile.
BusFrame classicFrame(uint32_t id, uint8_t len, const uint8_t (&data)[CLASSIC_DATA]) {
    BusFrame frame{};
    frame.id = id;
    frame.len = len;
    std::memcpy(frame.data, data, CLASSIC_DATA);
    return frame;
}

const auto clockStart = std::chrono::steady_clock::now();

} // namespace

BusFrame busFrameOf(const FrameRecord &record) {
    return classicFrame(record.id, record.len, record.data);
}

BusFrame busFrameOf(const FrameRecordT &record) {
    return classicFrame(record.id, record.len, record.data);
}

BusFrame busFrameOf(const FrameRecordX &record) {
    BusFrame frame{};
    frame.id = record.id;
    frame.len = record.len;
    frame.flags = record.flags;
    std::memcpy(frame.data, record.data, sizeof frame.data);
    return frame;
}

void storeFrame(const BusFrame &frame, FrameRecord &record) {
    // Clears whatever the caller's record held before.
    record = FrameRecord{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA);
}

void storeFrame(const BusFrame &frame, FrameRecordT &record) {
    record = FrameRecordT{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA);
    // Splits the time into two words: 0x100000005 gives low 5, high 1.
    record.timestampLow = static_cast<uint32_t>(frame.timestamp);
    record.timestampHigh = static_cast<uint32_t>(frame.timestamp >> 32);
}

void storeFrame(const BusFrame &frame, FrameRecordX &record) {
    record = FrameRecordX{};
    record.id = frame.id;
    record.len = frame.len;
    record.flags = frame.flags;
    record.timestampLow = static_cast<uint32_t>(frame.timestamp);
    record.timestampHigh = static_cast<uint32_t>(frame.timestamp >> 32);
    std::memcpy(record.data, frame.data, sizeof record.data);
}

uint64_t nowMicroseconds() {
    // A steady clock never steps back, so the unsigned cast cannot wrap.
    auto elapsed = std::chrono::steady_clock::now() - clockStart;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

} // namespace loopback
