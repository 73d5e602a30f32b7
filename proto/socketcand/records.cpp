#include "records.h"

#include <cstring>

namespace socketcand {

namespace {

static_assert(sizeof(Frame::data) == sizeof(FrameRecord::data), "classic data");
static_assert(MAX_FRAME_DATA <= sizeof(FrameRecordX::data), "X records hold classic data");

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

uint8_t lengthByteOf(const Frame &frame) {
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

bool frameOf(const FrameRecord &record, Frame &frame) {
    return frameOfWords(record.id, record.len, record.data, frame);
}

bool frameOf(const FrameRecordT &record, Frame &frame) {
    return frameOfWords(record.id, record.len, record.data, frame);
}

bool frameOf(const FrameRecordX &record, Frame &frame) {
    if ((record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0)
        return false;
    return frameOfWords(record.id, record.len, record.data, frame);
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
    record.id = idWordOf(timed.frame);
    record.len = lengthByteOf(timed.frame);
    std::memcpy(record.data, timed.frame.data, MAX_FRAME_DATA);
    storeTimestamp(timed.timestampUs, record.timestampLow, record.timestampHigh);
}

} // namespace socketcand
