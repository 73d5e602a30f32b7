// What a frame's text, screen line and capture record ask of a frame beyond
// its fields: is it an FD frame, a remote request, an event, a SocketCAN
// error frame; its length code and the data bytes it carries; its FD flags
// as the one hex digit of the text grammar (123##1...).
//
// A SocketCAN error frame (can_id with CAN_ERR_FLAG, 20000000) keeps its
// can_id raw in the identifier word. That bit is EXTENDED_ID_FLAG in a
// record, so the frame carries FRAME_FLAG_ERROR_FRAME in `flags` besides:
// no 29-bit frame and no event reads as one. The mark never goes into a
// record: error frames are sent as the events they stand for.
#pragma once

#include "frame.h"

#include <cstddef>
#include <cstdint>

namespace qelva::kit {

constexpr uint8_t FRAME_FLAG_ERROR_FRAME = 0x80;
// The flags a record may carry; a frame taken from a record keeps only these.
constexpr uint8_t RECORD_FLAGS =
    FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH | FRAMEX_FLAG_ERROR_PASSIVE;

// The bits of the flags digit: 1 bit-rate switch, 2 error-state indicator.
constexpr uint8_t FD_DIGIT_BITRATE_SWITCH = 0x1;
constexpr uint8_t FD_DIGIT_ERROR_STATE = 0x2;

bool isEvent(const Frame &frame);
bool isErrorFrame(const Frame &frame);
// A classic remote request (never an FD frame, an event or an error frame).
bool isRemote(const Frame &frame);

// The length code: an FD or classic frame's (0 to 15); an event's or error
// frame's length byte is its byte count, at most 8.
uint8_t lengthCodeOf(const Frame &frame);
// The data bytes a frame carries: none for a remote request, the bytes of
// its FD length for an FD frame, at most 8 else.
uint8_t carriedBytesOf(const Frame &frame);

// The flags digit of an FD frame (0 for others), and the flags of an FD
// frame with a given digit (FRAMEX_FLAG_EXTENDED_LENGTH and the digit's).
uint8_t fdDigitOf(const Frame &frame);
uint8_t fdFlagsOfDigit(uint8_t digit);

// The smallest FD length code that holds `bytes` (15 for more than 64).
uint8_t fdCodeFor(size_t bytes);

// A SocketCAN error frame of `count` (at most 8) data bytes.
Frame errorFrameOf(uint32_t canId, const uint8_t *data, size_t count);

// A frame of a received record: the kit's frameOf, the flags bits no
// record defines dropped (they would read as the error-frame mark).
Frame receivedFrameOf(const FrameRecordX &record);

} // namespace qelva::kit
