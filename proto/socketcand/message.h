// The messages of the socketcand text protocol that this project speaks:
// the greeting, acknowledgements and errors, opening a bus, the mode
// switches, echo, the raw mode's frames in both directions (FD frames as
// "fdsend" / "fdframe"), and the project's own "extensions" exchange: a
// client names the extensions it wants ("< extensions rtr fd >"), our
// gateway answers with those it grants, and any other server answers with
// an error (socketcand: "< error unknown command >").
//
// A message is "< word field... >". Fields are separated by spaces; the
// server's frames carry their data bytes as one run of hex digits, a
// client's send as one field per byte, and the parser takes either form.
#pragma once

#include "frame_view.h"

#include <cstddef>
#include <cstdint>

namespace qelva::socketcand {

// Longest message accepted or produced, brackets included. A raw-mode frame
// is about 70 characters, an FD frame about 180; the broadcast manager's
// "muxfilter" is the longest (24 characters per frame of it); anything
// longer is refused.
constexpr size_t MAX_MESSAGE_LENGTH = 1024;
// Most fields a message may have, its word included ("muxfilter" with
// MAX_MUX_FRAMES frames).
constexpr size_t MAX_FIELDS = 300;
// Most frames of a "muxfilter" (the multiplex mask included).
constexpr size_t MAX_MUX_FRAMES = 36;
// Longest bus name ("< open name >").
constexpr size_t MAX_BUS_NAME = 16;
// Longest text kept of an error message.
constexpr size_t MAX_ERROR_TEXT = 96;
constexpr size_t MAX_FRAME_DATA = 8;
constexpr size_t MAX_FD_DATA = 64;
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
    X(FdSend, "fdsend")                                                                            \
    X(Frame, "frame")                                                                              \
    X(Rtr, "rtr")                                                                                  \
    X(FdFrame, "fdframe")                                                                          \
    X(Extensions, "extensions")                                                                    \
    X(Add, "add")                                                                                  \
    X(Update, "update")                                                                            \
    X(Delete, "delete")                                                                            \
    X(Filter, "filter")                                                                            \
    X(Subscribe, "subscribe")                                                                      \
    X(Unsubscribe, "unsubscribe")                                                                  \
    X(MuxFilter, "muxfilter")                                                                      \
    X(Statistics, "statistics")                                                                    \
    X(Stat, "stat")

enum class Command : uint8_t {
#define SOCKETCAND_COMMAND_ENUM(name, word) name,
    SOCKETCAND_COMMANDS(SOCKETCAND_COMMAND_ENUM)
#undef SOCKETCAND_COMMAND_ENUM
};

// The protocol's word for a command ("rawmode").
const char *commandWord(Command command);

// The extensions of the "extensions" exchange, as bits.
#define SOCKETCAND_EXTENSIONS(X)                                                                   \
    X(RemoteFrames, "rtr", 0x01) /* "sendrtr" and "rtr" */                                         \
    X(FdFrames, "fd", 0x02)      /* "fdsend" and "fdframe" */

enum Extension : uint8_t {
#define SOCKETCAND_EXTENSION_ENUM(name, word, bit) name = bit,
    SOCKETCAND_EXTENSIONS(SOCKETCAND_EXTENSION_ENUM)
#undef SOCKETCAND_EXTENSION_ENUM
};

struct Message {
    Command command = Command::Hi;
    // Send, SendRtr, FdSend, Frame, Rtr, FdFrame; the broadcast manager's
    // commands (Filter: the content mask). Frame, Rtr, FdFrame: stamped, the
    // timestamp's seconds.microseconds as microseconds.
    Frame frame{};
    uint64_t intervalUs = 0; // Add: the cycle; Filter, Subscribe, MuxFilter: the throttle
    uint32_t value = 0;      // Statistics: the interval in ms
    uint32_t stat[4] = {};   // Stat: received bytes, frames, sent bytes, frames
    uint16_t muxCount = 0;   // MuxFilter: frames, the multiplex mask first
    uint8_t mux[MAX_MUX_FRAMES][MAX_FRAME_DATA] = {};
    uint8_t extensions = 0;             // Extensions: Extension bits
    char text[MAX_ERROR_TEXT + 1] = {}; // Open: the bus name; Error: its text
};

// The extension's word ("rtr"), and the bit of a word (0 when unknown).
const char *extensionWord(Extension extension);
uint8_t extensionOfWord(const char *word, size_t length);

} // namespace qelva::socketcand
