#include "records.h"

#include <cstring>

namespace qelva::socketcand {

namespace {

static_assert(sizeof(FrameRecord::data) == MAX_FRAME_DATA, "classic data");
static_assert(sizeof(FrameRecordT::data) == MAX_FRAME_DATA, "classic data");
static_assert(sizeof(FrameRecordX::data) == MAX_FD_DATA, "X records hold FD data");

// Bytes of an FD frame for each data length code.
constexpr uint8_t FD_LENGTHS[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

uint8_t fdCodeOf(uint8_t length) {
    uint8_t code = 0;
    while (code < 15 && FD_LENGTHS[code] < length)
        ++code;
    return code;
}

// The identifier word and length byte common to every record format. As
// everywhere in the library, an 11-bit frame is named by bits 10..0 of its
// word and bits 7..5 of the length byte mean nothing.
bool frameOfWords(uint32_t idWord, uint8_t len, const uint8_t *data, Frame &frame) {
    if (QELVA_IS_EVENT_ID(idWord) || (len & DLC_MASK) > MAX_FRAME_DATA)
        return false;
    frame = Frame{};
    frame.extended = (idWord & EXTENDED_ID_FLAG) != 0;
    frame.id = idWord & (frame.extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    frame.remote = (len & REMOTE_FLAG) != 0;
    frame.dlc = len & DLC_MASK;
    if (!frame.remote)
        std::memcpy(frame.data, data, frame.dlc);
    return true;
}

uint8_t fdCodeOf(uint8_t length);

// An FD frame in a classic or T record keeps its length code and its first
// 8 bytes, as the local buses give it to such a reader.
uint8_t lengthByteOf(const Frame &frame) {
    if (frame.fd)
        return fdCodeOf(frame.dlc);
    return static_cast<uint8_t>(frame.dlc | (frame.remote ? REMOTE_FLAG : 0));
}

void storeTimestamp(uint64_t micros, uint32_t &low, uint32_t &high) {
    low = static_cast<uint32_t>(micros);
    high = static_cast<uint32_t>(micros >> 32);
}

} // namespace

uint32_t idWordOf(const Frame &frame) {
    return frame.extended ? (EXTENDED_ID_FLAG | (frame.id & EXTENDED_ID_MASK))
                          : (frame.id & STANDARD_ID_MASK);
}

uint32_t dataBytesOf(const FrameRecordX &record) {
    if ((record.len & REMOTE_FLAG) != 0)
        return 0;
    uint8_t code = record.len & DLC_MASK;
    if ((record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0)
        return FD_LENGTHS[code];
    return code > MAX_FRAME_DATA ? MAX_FRAME_DATA : code;
}

bool frameOf(const FrameRecord &record, Frame &frame) {
    return frameOfWords(record.id, record.len, record.data, frame);
}

bool frameOf(const FrameRecordT &record, Frame &frame) {
    return frameOfWords(record.id, record.len, record.data, frame);
}

bool frameOf(const FrameRecordX &record, Frame &frame) {
    if ((record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) == 0)
        return frameOfWords(record.id, record.len, record.data, frame);
    // An FD frame: no remote requests, a length from the FD table.
    if (QELVA_IS_EVENT_ID(record.id) || (record.len & REMOTE_FLAG) != 0)
        return false;
    frame = Frame{};
    frame.extended = (record.id & EXTENDED_ID_FLAG) != 0;
    frame.id = record.id & (frame.extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    frame.fd = true;
    frame.fdFlags = static_cast<uint8_t>(
        ((record.flags & FRAMEX_FLAG_BITRATE_SWITCH) != 0 ? FD_FLAG_BITRATE_SWITCH : 0) |
        ((record.flags & FRAMEX_FLAG_ERROR_PASSIVE) != 0 ? FD_FLAG_ERROR_PASSIVE : 0));
    frame.dlc = FD_LENGTHS[record.len & DLC_MASK];
    std::memcpy(frame.data, record.data, frame.dlc);
    return true;
}

void storeFrame(const TimedFrame &timed, FrameRecord &record) {
    record = FrameRecord{};
    record.id = idWordOf(timed.frame);
    record.len = lengthByteOf(timed.frame);
    std::memcpy(record.data, timed.frame.data, sizeof record.data);
}

void storeFrame(const TimedFrame &timed, FrameRecordT &record) {
    record = FrameRecordT{};
    record.id = idWordOf(timed.frame);
    record.len = lengthByteOf(timed.frame);
    std::memcpy(record.data, timed.frame.data, sizeof record.data);
    storeTimestamp(timed.timestampUs, record.timestampLow, record.timestampHigh);
}

void storeFrame(const TimedFrame &timed, FrameRecordX &record) {
    record = FrameRecordX{};
    const Frame &frame = timed.frame;
    record.id = idWordOf(frame);
    if (frame.fd) {
        record.len = fdCodeOf(frame.dlc);
        record.flags = static_cast<uint8_t>(
            FRAMEX_FLAG_EXTENDED_LENGTH |
            ((frame.fdFlags & FD_FLAG_BITRATE_SWITCH) != 0 ? FRAMEX_FLAG_BITRATE_SWITCH : 0) |
            ((frame.fdFlags & FD_FLAG_ERROR_PASSIVE) != 0 ? FRAMEX_FLAG_ERROR_PASSIVE : 0));
        std::memcpy(record.data, frame.data, FD_LENGTHS[record.len]);
    } else {
        record.len = lengthByteOf(frame);
        std::memcpy(record.data, frame.data, MAX_FRAME_DATA);
    }
    storeTimestamp(timed.timestampUs, record.timestampLow, record.timestampHigh);
}

} // namespace qelva::socketcand
