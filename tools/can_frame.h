// One frame as the tool handles it between the library's records and the
// text of the CAN tools engineers already use (cansend's and the candump
// log's syntax):
//   123#AA55  12345678#0011.2233  123#R  123#R5  123#1122334455667788_F
//   123##1AABB   FD frame: "##", one hex digit of flags (1 bit-rate switch,
//                2 error-state indicator), up to 64 data bytes
// Records with an event identifier (40000000 to 400000FF) are events.
#pragma once

#include "qelva.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t FD_FLAG_BITRATE_SWITCH = 0x1;
constexpr uint8_t FD_FLAG_ERROR_STATE = 0x2;
constexpr size_t MAX_FD_BYTES = 64;
// The longest frame text: 8 id digits, "##", a flag digit, 128 data digits.
constexpr size_t MAX_FRAME_TEXT = 8 + 2 + 1 + 2 * MAX_FD_BYTES + 1;

struct CanFrame {
    uint32_t id = 0;         // 11-bit, or 29-bit with EXTENDED_ID_FLAG, or an event id
    bool fd = false;         // extended data length
    bool remote = false;     // remote request (classic only)
    uint8_t code = 0;        // data length code 0 to 15
    uint8_t length = 0;      // data bytes carried
    uint8_t fdFlags = 0;     // FD_FLAG_* bits
    bool errorFrame = false; // a logged error frame (8-digit id with bit 29), id kept raw
    uint8_t data[MAX_FD_BYTES] = {};
};

bool isEvent(const CanFrame &frame);
// Identifiers with bit 29 set and no event: the error frames a Linux candump logs.
bool isErrorFrame(const CanFrame &frame);

// Bytes of an FD length code, and the smallest code that holds `bytes`.
uint8_t fdBytesOf(uint8_t code);
uint8_t fdCodeFor(uint8_t bytes);

// Reads cansend's syntax; `acceptAny` also takes 8-digit identifiers beyond
// 29 bits (events, logged error frames), as a log may hold them. Returns
// nullptr or the reason for refusing.
const char *parseCanFrame(const char *text, size_t size, CanFrame &frame, bool acceptAny);
inline const char *parseCanFrame(const char *text, CanFrame &frame) {
    return parseCanFrame(text, std::char_traits<char>::length(text), frame, false);
}

// Writes the log text of a frame; returns its length (at most MAX_FRAME_TEXT - 1).
size_t formatCanFrame(const CanFrame &frame, char *text);

CanFrame canFrameOf(const FrameRecord &record);
CanFrame canFrameOf(const FrameRecordX &record);
FrameRecord classicRecordOf(const CanFrame &frame);
FrameRecordX extendedRecordOf(const CanFrame &frame);
