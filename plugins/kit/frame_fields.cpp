/*
 * Reads the `len` and `flags` of a frame according to its kind, since the same bits differ in
 * meaning between classic, FD, event and error frames. The kind tests carry the rest: lengthCodeOf
 * and carriedBytesOf ask them before they interpret `len`. The last two functions build frames,
 * one from an error frame's parts and one from a received record.
 */
#include "frame_fields.h"

#include <algorithm>
#include <cstring>

namespace qelva::kit {

static_assert((FRAME_FLAG_ERROR_FRAME & RECORD_FLAGS) == 0, "the mark is no record flag");

bool isEvent(const Frame &frame) {
    return QELVA_IS_EVENT_ID(frame.id);
}

bool isErrorFrame(const Frame &frame) {
    return (frame.flags & FRAME_FLAG_ERROR_FRAME) != 0;
}

bool isRemote(const Frame &frame) {
    // The remote bit counts only in a classic frame, so the bit alone is no proof.
    return (frame.len & REMOTE_FLAG) != 0 && !isExtendedLength(frame) && !isEvent(frame) &&
           !isErrorFrame(frame);
}

uint8_t lengthCodeOf(const Frame &frame) {
    if (!isExtendedLength(frame) && (isEvent(frame) || isErrorFrame(frame)))
        return std::min<uint8_t>(frame.len, CLASSIC_DATA_BYTES);
    return frame.len & DLC_MASK;
}

uint8_t carriedBytesOf(const Frame &frame) {
    if (isExtendedLength(frame))
        return uint8_t(bytesOfCode(frame.len, true));
    if (isRemote(frame))
        return 0;
    return uint8_t(bytesOfCode(lengthCodeOf(frame), false));
}

uint8_t fdDigitOf(const Frame &frame) {
    if (!isExtendedLength(frame))
        return 0;
    return uint8_t(((frame.flags & FRAMEX_FLAG_BITRATE_SWITCH) ? FD_DIGIT_BITRATE_SWITCH : 0) |
                   ((frame.flags & FRAMEX_FLAG_ERROR_PASSIVE) ? FD_DIGIT_ERROR_STATE : 0));
}

uint8_t fdFlagsOfDigit(uint8_t digit) {
    return uint8_t(FRAMEX_FLAG_EXTENDED_LENGTH |
                   ((digit & FD_DIGIT_BITRATE_SWITCH) ? FRAMEX_FLAG_BITRATE_SWITCH : 0) |
                   ((digit & FD_DIGIT_ERROR_STATE) ? FRAMEX_FLAG_ERROR_PASSIVE : 0));
}

uint8_t fdCodeFor(size_t bytes) {
    uint8_t code = 0;
    // Stopping at DLC_MASK yields 15 for oversized input; 10 bytes yield 9, the code for 12 bytes.
    while (code < DLC_MASK && bytesOfCode(code, true) < bytes)
        ++code;
    return code;
}

Frame errorFrameOf(uint32_t canId, const uint8_t *data, size_t count) {
    Frame frame{};
    frame.id = canId;
    frame.flags = FRAME_FLAG_ERROR_FRAME;
    frame.len = uint8_t(std::min(count, CLASSIC_DATA_BYTES));
    std::memcpy(frame.data, data, frame.len);
    return frame;
}

Frame receivedFrameOf(const FrameRecordX &record) {
    Frame frame = frameOf(record);
    // A stray 0x80 in the record would otherwise make isErrorFrame true.
    frame.flags &= RECORD_FLAGS;
    return frame;
}

} // namespace qelva::kit
