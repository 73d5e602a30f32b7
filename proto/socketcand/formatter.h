// Writing protocol messages. Every message fits MAX_MESSAGE_LENGTH; the
// formatter checks what it is given (identifier range, data length, bus name
// and error text characters) and writes nothing for a message it cannot
// represent.
#pragma once

#include "message.h"

#include <cstddef>

namespace qelva::socketcand {

// Buffer that holds any formatted message and its terminating NUL.
constexpr size_t MESSAGE_BUFFER_SIZE = MAX_MESSAGE_LENGTH + 1;

// Writes the message into out (NUL-terminated) and returns its length, or 0
// when the message cannot be represented (or is a broadcast manager or
// control command, which only a client writes). Standard identifiers are written
// with 3 hex digits, extended ones with 8; a frame's data is one run of hex
// digits (preceded and followed by a space, also when empty), a send's data
// one field per byte.
size_t formatMessage(const Message &message, char (&out)[MESSAGE_BUFFER_SIZE]);

// The broadcast manager's frame as socketcand writes it: each data byte as
// its own field followed by a space ("< frame 123 1.000000 11 22  >"), with
// the frame's timestamp.
size_t formatBcmFrame(const Frame &frame, char (&out)[MESSAGE_BUFFER_SIZE]);

} // namespace qelva::socketcand
