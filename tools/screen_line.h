// candump's screen line: interface, identifier, [length], the data bytes:
//   qelva0  123   [2]  AA 55
//   qelva0  12345678   [8]  00 11 22 33 44 55 66 77
//   qelva0  123  [12]  00 11 22 33 44 55 66 77 88 99 AA BB
//   qelva0  123   [2]  remote request
// Events add their text after the bytes.
#pragma once

#include "can_frame.h"

#include <string>

void appendScreenLine(std::string &line, const char *interface, const CanFrame &frame,
                      const char *eventText);

// An ANSI colour for an identifier, the same every time.
const char *colourOfIdentifier(uint32_t id);
constexpr const char *PLAIN_ATTRIBUTES = "\x1b[0m";
