// The protocol's view of a frame. The protocol speaks the kit's frame (one
// type between the library's records and the text), read here as the
// protocol's fields: an identifier of 11 or 29 bits, a remote request, an
// FD frame with its flag byte, and the data bytes carried. A frame the
// protocol cannot carry (an event, a classic length code above 8, an FD
// remote request) is refused, never written as something else. An FD frame
// stored in a classic or T record keeps its length code and its first 8
// bytes, as the local buses hand FD frames to such readers.
#pragma once

#include "frame.h"
#include "qelva.h"

#include <cstdint>

namespace qelva::socketcand {

using qelva::kit::Frame;

// The flags of an FD frame, as socketcand writes them (the kernel's bits).
constexpr uint8_t FD_FLAG_BITRATE_SWITCH = 0x01;
constexpr uint8_t FD_FLAG_ERROR_PASSIVE = 0x02;
constexpr uint8_t FD_FLAG_FD = 0x04;

inline bool isExtended(const Frame &frame) {
    return (frame.id & EXTENDED_ID_FLAG) != 0;
}
inline bool isFd(const Frame &frame) {
    return (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0;
}
inline bool isRemote(const Frame &frame) {
    return (frame.len & REMOTE_FLAG) != 0;
}
// The identifier's 11 or 29 bits. As everywhere in the library, an 11-bit
// frame is named by bits 10..0 of its word.
inline uint32_t identifierOf(const Frame &frame) {
    return frame.id & (isExtended(frame) ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
}
// The identifier word of a frame the protocol carries: EXTENDED_ID_FLAG
// and 29 bits, or 11 bits.
inline uint32_t idWordOf(const Frame &frame) {
    return isExtended(frame) ? EXTENDED_ID_FLAG | identifierOf(frame) : identifierOf(frame);
}

// True for the frames the protocol carries.
bool carries(const Frame &frame);

// The data bytes a frame carries, or for a remote request the bytes it asks
// for (a classic length code above 8 counts 8).
uint8_t dataLengthOf(const Frame &frame);

// An FD frame's flags as the protocol writes them (FD_FLAG_FD included), and
// the frame's flags of a protocol flag byte.
uint8_t protocolFdFlags(const Frame &frame);
uint8_t frameFlagsOfFd(uint8_t protocolFlags);

// The FD length code of a byte count (a valid FD length).
uint8_t fdCodeOf(uint8_t bytes);

// True for a data length an FD frame can have.
bool validFdLength(uint8_t length);

} // namespace qelva::socketcand
