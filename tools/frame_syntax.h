// The frame syntax of the tool, as in the CAN tools engineers already use:
//   123#AA55            11-bit identifier (3 hex digits), data bytes in hex
//   12345678#0011.2233  29-bit identifier (8 hex digits); '.' may part bytes
//   123#R  123#R2       remote frame, optionally with its length code (hex)
//   123#1122334455667788_F  eight bytes with a length code of 9 to F
// Events take any identifier of up to 8 hex digits, and their length byte
// is the number of data bytes given: 40000001#0200004020A10700.
#pragma once

#include "qelva.h"

enum class IdentifierForm { FRAME, EVENT };

// Fills frame from text; returns nullptr or the reason the text is refused.
const char *parseFrameText(const char *text, IdentifierForm form, FrameRecord &frame);
