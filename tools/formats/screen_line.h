// candump's screen line, byte for byte: the frame after the interface name
// (padded to the longest name), its identifier, [length], the data bytes:
//   qelva0  123   [2]  AA 55
//   qelva0  12345678   [8]  00 11 22 33 44 55 66 77
//   qelva0       123   [2]  AA 55        (11-bit, once a 29-bit frame was shown)
//   qelva0  123  [12]  00 11 22 33 44 55 66 77 88 99 AA BB   (FD: [02])
//   qelva0  123   [2]  remote request
//   qelva0  20000088   [8]  00 00 84 03 00 00 08 00   ERRORFRAME
// Under -e an error frame's decoded classes follow on lines of their own,
// each after a tab. qelva's other events add their text after the bytes.
#pragma once

#include "can_frame.h"

#include <string>

namespace qelva::tool {

struct ScreenView {
    bool indentStandard = false; // set once a 29-bit frame was shown
    bool ascii = false;          // -a
    bool binary = false;         // -i
    bool swap = false;           // -S
    bool rawCode = false;        // -8: {X} with the raw length code
    bool errorText = false;      // -e: the decoded error frame
};

// The frame part of the line (candump's long frame form); `eventText`, for
// events without an error frame, follows the bytes.
void appendLongFrame(std::string &line, const qelva::kit::Frame &frame, const ScreenView &view,
                     const char *eventText);

// An ANSI colour for an identifier, the same every time.
const char *colourOfIdentifier(uint32_t id);
constexpr const char *PLAIN_ATTRIBUTES = "\x1b[0m";

} // namespace qelva::tool
