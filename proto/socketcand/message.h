// The messages of the socketcand text protocol that this project speaks:
// the greeting, acknowledgements and errors, opening a bus, the mode
// switches, echo, and the raw mode's frames in both directions.
//
// A message is "< word field... >". Fields are separated by spaces; the
// server's frames carry their data bytes as one run of hex digits, a
// client's send as one field per byte, and the parser takes either form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace socketcand {

// Longest message accepted or produced, brackets included. The longest
// raw-mode message ("< frame 1FFFFFFF 999999999999.999999 11 ... 88 >") is
// about 70 characters; anything longer is refused.
constexpr size_t MAX_MESSAGE_LENGTH = 256;
// Most fields a message may have, its word included.
constexpr size_t MAX_FIELDS = 20;
// Longest bus name ("< open name >").
constexpr size_t MAX_BUS_NAME = 16;
// Longest text kept of an error message.
constexpr size_t MAX_ERROR_TEXT = 96;
constexpr size_t MAX_FRAME_DATA = 8;
// Largest whole-seconds part of a timestamp, so that microseconds fit 64 bits.
constexpr uint64_t MAX_TIMESTAMP_SECONDS = 999999999999ull;

#define SOCKETCAND_COMMANDS(X)                                                                     \
    X(Hi, "hi")                                                                                    \
    X(Ok, "ok")                                                                                    \
    X(Error, "error")                                                                              \
    X(Echo, "echo")                                                                                \
    X(Open, "open")                                                                                \
    X(RawMode, "rawmode")                                                                          \
    X(BcmMode, "bcmmode")                                                                          \
    X(ControlMode, "controlmode")                                                                  \
    X(Send, "send")                                                                                \
    X(SendRtr, "sendrtr")                                                                          \
    X(Frame, "frame")                                                                              \
    X(Rtr, "rtr")

enum class Command : uint8_t {
#define SOCKETCAND_COMMAND_ENUM(name, word) name,
    SOCKETCAND_COMMANDS(SOCKETCAND_COMMAND_ENUM)
#undef SOCKETCAND_COMMAND_ENUM
};

// The protocol's word for a command ("rawmode").
const char *commandWord(Command command);

// A classic CAN frame as the protocol carries it.
struct Frame {
    uint32_t id = 0;       // 11 or 29 bits
    bool extended = false; // 29-bit identifier
    bool remote = false;   // remote request: dlc bytes asked for, none carried
    uint8_t dlc = 0;       // 0..8: data bytes carried, or asked for by a remote request
    uint8_t data[MAX_FRAME_DATA] = {};
};

struct Message {
    Command command = Command::Hi;
    Frame frame;                        // Send, SendRtr, Frame, Rtr
    uint64_t timestampUs = 0;           // Frame, Rtr: seconds.microseconds as microseconds
    char text[MAX_ERROR_TEXT + 1] = {}; // Open: the bus name; Error: its text
};

} // namespace socketcand
