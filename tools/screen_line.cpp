/*
 * Builds one line of text for a frame, appended to the caller's string without a line end, and
 * picks a colour for an identifier. The two functions are independent: the line itself holds no
 * colour sequences, so the caller puts them around it.
 */
#include "screen_line.h"

#include <cstdio>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
const char *const COLOURS[] = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m",
                               "\x1b[35m", "\x1b[36m", "\x1b[91m", "\x1b[92m",
                               "\x1b[93m", "\x1b[94m", "\x1b[95m", "\x1b[96m"};

} // namespace

const char *colourOfIdentifier(uint32_t id) {
    // The product wraps at 32 bits and its upper half picks the entry, so that neighbouring
    // identifiers tend to differ: id 1 gives entry 3, id 2 entry 2.
    uint32_t mixed = id * 2654435761u;
    return COLOURS[(mixed >> 16) % (sizeof COLOURS / sizeof COLOURS[0])];
}

void appendScreenLine(std::string &line, const char *interface, const CanFrame &frame,
                      const char *eventText) {
    char head[64];
    // Events and error frames show their whole id in 8 digits, unmasked.
    bool raw = isEvent(frame) || frame.errorFrame;
    bool extended = raw || (frame.id & EXTENDED_ID_FLAG) != 0;
    uint32_t id = raw ? frame.id : frame.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    // A remote request carries no data, so its length code is shown instead.
    unsigned shownLength = frame.remote ? frame.code : frame.length;
    // A two-digit FD length drops the blank before the bracket, so that the data columns line up.
    std::snprintf(head, sizeof head, "  %s  %0*X  %s[%u] ", interface, extended ? 8 : 3,
                  unsigned(id), frame.fd && shownLength >= 10 ? "" : " ", shownLength);
    line += head;
    if (frame.remote) {
        line += " remote request";
    } else {
        for (size_t index = 0; index < frame.length; ++index) {
            line += ' ';
            line += HEX_DIGITS[frame.data[index] >> 4];
            line += HEX_DIGITS[frame.data[index] & 0xF];
        }
    }
    if (eventText != nullptr) {
        line += "   ";
        line += eventText;
    }
}
