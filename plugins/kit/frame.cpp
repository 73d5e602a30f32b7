/*
 * Pins the frame layout at compile time and turns length codes into byte counts. dataBytesOf
 * settles remote frames itself and leaves the rest to bytesOfCode, which picks the extended or
 * classic rule by the frame's flag.
 */
#include "frame.h"

#include <cstddef>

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

// Indexed by length code: 9 gives 12 bytes, 15 gives 64.
constexpr uint8_t EXTENDED_LENGTH_BYTES[16] = {0, 1,  2,  3,  4,  5,  6,  7,
                                               8, 12, 16, 20, 24, 32, 48, 64};

} // namespace

uint32_t bytesOfCode(uint8_t code, bool extendedLength) {
    // Drops the remote flag and other high bits, keeping the table index below 16.
    code &= DLC_MASK;
    if (extendedLength)
        return EXTENDED_LENGTH_BYTES[code];
    return code > CLASSIC_DATA_BYTES ? CLASSIC_DATA_BYTES : code;
}

bool isExtendedLength(const Frame &frame) {
    return (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0;
}

uint32_t dataBytesOf(const Frame &frame) {
    // Tested first because a remote frame may still hold a nonzero length code.
    if (frame.len & REMOTE_FLAG)
        return 0;
    return bytesOfCode(frame.len, isExtendedLength(frame));
}

} // namespace qelva::kit
