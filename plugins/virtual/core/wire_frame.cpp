/*
 * Copies frames field by field between records and the WireFrame, and works out how many data
 * bytes a frame has. The record's type picks the overload. Timestamps go one way: storeFrame
 * writes them into T and X records, while wireFrameOf leaves a record's own behind.
 */
#include "wire_frame.h"

#include <cstring>

namespace qelva::virtual_bus {

namespace {

constexpr size_t CLASSIC_DATA = sizeof(FrameRecord::data);
// Both X copies take their size from the destination, so a smaller source array would be read past
// its end.
static_assert(sizeof(WireFrame::data) == sizeof(FrameRecordX::data), "a wire frame holds X data");

template <typename Record> WireFrame classicFrame(const Record &record) {
    WireFrame frame{};
    frame.id = record.id;
    frame.len = record.len;
    std::memcpy(frame.data, record.data, CLASSIC_DATA);
    return frame;
}

template <typename Record> void stamp(const WireFrame &frame, Record &record) {
    // The cast keeps the low 32 bits: 0x100000002 gives low 2, high 1.
    record.timestampLow = static_cast<uint32_t>(frame.timestampUs);
    record.timestampHigh = static_cast<uint32_t>(frame.timestampUs >> 32);
}

} // namespace

WireFrame wireFrameOf(const FrameRecord &record) {
    return classicFrame(record);
}
WireFrame wireFrameOf(const FrameRecordT &record) {
    return classicFrame(record);
}

WireFrame wireFrameOf(const FrameRecordX &record) {
    WireFrame frame{};
    frame.id = record.id;
    frame.len = record.len;
    frame.flags = record.flags;
    std::memcpy(frame.data, record.data, sizeof frame.data);
    return frame;
}

void storeFrame(const WireFrame &frame, FrameRecord &record) {
    // Reset first, so a reused record keeps no old values in fields not set below.
    record = FrameRecord{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA);
}

void storeFrame(const WireFrame &frame, FrameRecordT &record) {
    record = FrameRecordT{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA);
    stamp(frame, record);
}

void storeFrame(const WireFrame &frame, FrameRecordX &record) {
    record = FrameRecordX{};
    record.id = frame.id;
    record.len = frame.len;
    record.flags = frame.flags;
    stamp(frame, record);
    std::memcpy(record.data, frame.data, sizeof record.data);
}

uint32_t dataBytesOf(const WireFrame &frame) {
    static const uint8_t EXTENDED_LENGTHS[16] = {0, 1,  2,  3,  4,  5,  6,  7,
                                                 8, 12, 16, 20, 24, 32, 48, 64};
    uint32_t code = frame.len & DLC_MASK;
    // Tested before the flags, so a remote frame gives 0 even with an extended length.
    if (frame.len & REMOTE_FLAG)
        return 0;
    // Code 15 gives 64 here, but 8 without the flag.
    if (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH)
        return EXTENDED_LENGTHS[code];
    return code > 8 ? 8 : code;
}

} // namespace qelva::virtual_bus
