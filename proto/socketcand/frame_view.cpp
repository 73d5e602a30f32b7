/*
 * Translates between the kit's frame fields and the protocol's values: which frames it carries,
 * how many bytes they have, and the FD flag byte in both directions. The parser calls
 * validFdLength before fdCodeOf, because fdCodeOf does not refuse a count.
 */
#include "frame_view.h"

#include "message.h"

namespace qelva::socketcand {

namespace {

static_assert(qelva::kit::CLASSIC_DATA_BYTES == MAX_FRAME_DATA, "classic data");
static_assert(qelva::kit::MAX_DATA_BYTES == MAX_FD_DATA, "FD data");

} // namespace

bool carries(const Frame &frame) {
    if (QELVA_IS_EVENT_ID(frame.id))
        return false;
    if (isFd(frame))
        return !isRemote(frame);
    // The mask drops REMOTE_FLAG, so a remote request is judged by its length code alone.
    return (frame.len & DLC_MASK) <= MAX_FRAME_DATA;
}

uint8_t dataLengthOf(const Frame &frame) {
    return static_cast<uint8_t>(qelva::kit::bytesOfCode(frame.len, isFd(frame)));
}

uint8_t protocolFdFlags(const Frame &frame) {
    return static_cast<uint8_t>(
        FD_FLAG_FD |
        ((frame.flags & FRAMEX_FLAG_BITRATE_SWITCH) != 0 ? FD_FLAG_BITRATE_SWITCH : 0) |
        ((frame.flags & FRAMEX_FLAG_ERROR_PASSIVE) != 0 ? FD_FLAG_ERROR_PASSIVE : 0));
}

uint8_t frameFlagsOfFd(uint8_t protocolFlags) {
    return static_cast<uint8_t>(
        FRAMEX_FLAG_EXTENDED_LENGTH |
        ((protocolFlags & FD_FLAG_BITRATE_SWITCH) != 0 ? FRAMEX_FLAG_BITRATE_SWITCH : 0) |
        ((protocolFlags & FD_FLAG_ERROR_PASSIVE) != 0 ? FRAMEX_FLAG_ERROR_PASSIVE : 0));
}

// Takes the first code that holds at least the given bytes: 12 gives code 9, and 13 would give the
// code of 16.
uint8_t fdCodeOf(uint8_t bytes) {
    uint8_t code = 0;
    while (code < DLC_MASK && qelva::kit::bytesOfCode(code, true) < bytes)
        ++code;
    return code;
}

bool validFdLength(uint8_t length) {
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 ||
           length == 32 || length == 48 || length == 64;
}

} // namespace qelva::socketcand
