// The one frame grammar, cansend's and candump's log lines', over the kit's
// frame (qelva::kit::Frame, frame_fields.h), taken exactly as cansend takes
// it (tests/data/frame_grammar.tsv holds its verdicts):
//   <id>#<data>            3 hex digits: an 11-bit identifier (up to FFF; the
//                          wire carries the low 11 bits); 8 digits: 29-bit
//   123#AA55  1F334455#11.22.33  123#.11   '.' may precede any byte
//   123#R  123#R5  333#R8_E   remote request with a length code 0 to 8 (an
//                          8 may take '_X', a raw code 9 to F); anything
//                          else after 'R' is ignored, as cansend does
//   123#1122334455667788_E eight bytes with a raw length code 9 to F
//   123##5AABB             FD frame: one hex digit of flags (1 bit-rate
//                          switch, 2 error-state indicator, 4 the FD flag
//                          that current can-utils writes), up to 64 bytes;
//                          lengths between FD lengths are padded with zeros
// Bytes beyond the eighth (64th) are ignored, as cansend does. 8 digits
// with bit 29 (20000000) are SocketCAN error frames; bit 31 is the 29-bit
// flag and bit 30 the remote flag, as in SocketCAN's can_id. In a log, the
// identifiers 40000000 to 400000FF are qelva events (older logs), and
// other identifiers above 1FFFFFFF that are no error frame are refused.
#pragma once

#include "frame_fields.h"
#include "qelva.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelva::tool {

constexpr uint8_t FD_FLAG_BITRATE_SWITCH = 0x1;
constexpr uint8_t FD_FLAG_ERROR_STATE = 0x2;
constexpr size_t MAX_FD_BYTES = qelva::kit::MAX_DATA_BYTES;
// The longest frame text: 8 id digits, "##", a flag digit, 128 data digits.
constexpr size_t MAX_FRAME_TEXT = 8 + 2 + 1 + 2 * MAX_FD_BYTES + 1;

// The frame text exactly as can-utils' parser reads it, in SocketCAN's terms.
struct SocketCanText {
    uint32_t digits = 0; // the identifier's hex digits as given
    bool eightDigits = false;
    uint32_t canId = 0; // with CAN_EFF_FLAG 80000000, CAN_RTR_FLAG 40000000, CAN_ERR_FLAG 20000000
    bool fd = false;
    uint8_t length = 0;  // data bytes (remote frames: the length code)
    uint8_t rawCode = 0; // 9 to 15 from '_X', else 0
    uint8_t flags = 0;   // FD: the flags digit as given
    uint8_t data[MAX_FD_BYTES] = {};
};
constexpr uint32_t SOCKETCAN_EFF_FLAG = 0x80000000u;
constexpr uint32_t SOCKETCAN_RTR_FLAG = 0x40000000u;
constexpr uint32_t SOCKETCAN_ERR_FLAG = 0x20000000u;
constexpr uint8_t FD_FLAG_FDF = 0x4;
// Returns nullptr or the reason cansend would refuse the text.
const char *parseSocketCanText(const char *text, size_t size, SocketCanText &parsed);

enum class FrameSource {
    COMMAND, // a command's argument: all cansend takes
    LOG,     // a log line: also events; ids above 1FFFFFFF that are neither
             // events nor error frames refused
};
// Reads the grammar into a frame; returns nullptr or the reason for refusing.
const char *parseCanFrame(const char *text, size_t size, qelva::kit::Frame &frame,
                          FrameSource source);
inline const char *parseCanFrame(const char *text, qelva::kit::Frame &frame) {
    return parseCanFrame(text, std::char_traits<char>::length(text), frame, FrameSource::COMMAND);
}

// Writes the log text of a frame, as candump does (FD flags with the FD bit
// 4 set); returns its length (at most MAX_FRAME_TEXT - 1).
size_t formatCanFrame(const qelva::kit::Frame &frame, char *text);
// The same with '.' between the bytes (and after an FD frame's flags), as
// cangen -v prints a frame it sends: FD flags as set, without the FD bit.
constexpr size_t MAX_DOTTED_FRAME_TEXT = MAX_FRAME_TEXT + MAX_FD_BYTES;
size_t formatCanFrame(const qelva::kit::Frame &frame, char *text, bool dotted);

} // namespace qelva::tool
