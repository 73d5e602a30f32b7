#include "frame.h"

#include <cstddef>
#include <cstring>

namespace qelva::kit {

namespace {

static_assert(sizeof(Frame::data) == sizeof(FrameRecordX::data), "a frame holds X data");
// The virtual bus's frame in its shared segment, as every build lays it out.
static_assert(sizeof(Frame) == 80, "Frame size");
static_assert(offsetof(Frame, id) == 0, "Frame.id");
static_assert(offsetof(Frame, len) == 4 && offsetof(Frame, flags) == 5, "Frame.len, Frame.flags");
static_assert(offsetof(Frame, wireBits) == 6 && sizeof(Frame::wireBits) == 2, "Frame.wireBits");
static_assert(offsetof(Frame, timestamp) == 8, "Frame.timestamp");
static_assert(offsetof(Frame, data) == 16, "Frame.data");
static_assert(sizeof(FrameRecordT::data) == CLASSIC_DATA_BYTES, "T records carry classic data");

constexpr uint8_t EXTENDED_LENGTH_BYTES[16] = {0, 1,  2,  3,  4,  5,  6,  7,
                                               8, 12, 16, 20, 24, 32, 48, 64};

Frame classicFrame(uint32_t id, uint8_t len, const uint8_t (&data)[CLASSIC_DATA_BYTES]) {
    Frame frame{};
    frame.id = id;
    frame.len = len;
    std::memcpy(frame.data, data, CLASSIC_DATA_BYTES);
    return frame;
}

template <typename Record> void storeTimestamp(const Frame &frame, Record &record) {
    record.timestampLow = static_cast<uint32_t>(frame.timestamp);
    record.timestampHigh = static_cast<uint32_t>(frame.timestamp >> 32);
}

} // namespace

Frame frameOf(const FrameRecord &record) {
    return classicFrame(record.id, record.len, record.data);
}

Frame frameOf(const FrameRecordT &record) {
    return classicFrame(record.id, record.len, record.data);
}

Frame frameOf(const FrameRecordX &record) {
    Frame frame{};
    frame.id = record.id;
    frame.len = record.len;
    frame.flags = record.flags;
    std::memcpy(frame.data, record.data, sizeof frame.data);
    return frame;
}

void storeFrame(const Frame &frame, FrameRecord &record) {
    record = FrameRecord{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA_BYTES);
}

void storeFrame(const Frame &frame, FrameRecordT &record) {
    record = FrameRecordT{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA_BYTES);
    storeTimestamp(frame, record);
}

void storeFrame(const Frame &frame, FrameRecordX &record) {
    record = FrameRecordX{};
    record.id = frame.id;
    record.len = frame.len;
    record.flags = frame.flags;
    storeTimestamp(frame, record);
    std::memcpy(record.data, frame.data, sizeof record.data);
}

uint32_t bytesOfCode(uint8_t code, bool extendedLength) {
    code &= DLC_MASK;
    if (extendedLength)
        return EXTENDED_LENGTH_BYTES[code];
    return code > CLASSIC_DATA_BYTES ? CLASSIC_DATA_BYTES : code;
}

bool isExtendedLength(const Frame &frame) {
    return (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0;
}

uint32_t dataBytesOf(const Frame &frame) {
    if (frame.len & REMOTE_FLAG)
        return 0;
    return bytesOfCode(frame.len, isExtendedLength(frame));
}

} // namespace qelva::kit
