/*
 * Converts between can-utils frame text and frames. Parsing has two steps: parseSocketCanText
 * splits the text into a SocketCanText, then frameOfText builds the frame from it, with stricter
 * rules and room for events when the source is a log. formatCanFrame goes the other way, into a
 * buffer the caller provides. The parsing functions that return text give nullptr for success and
 * otherwise the reason for refusing.
 */
#include "can_frame.h"

#include "number_text.h"

#include <algorithm>
#include <cstring>

namespace qelva::tool {

namespace {

// The bits of an error frame's can_id below CAN_ERR_FLAG that a log may set.
constexpr uint32_t CAN_ERROR_CLASS_BITS = 0x1FFFFFFFu;
constexpr size_t CLASSIC_BYTES = 8;

// The text as can-utils' parser sees it: a character beyond the end reads
// as the string's terminator.
struct Text {
    const char *chars;
    size_t size;
    char at(size_t index) const { return index < size ? chars[index] : '\0'; }
};

// At most eight digits fit into the value. A run that goes past the end of the text fails, because
// the terminator is no hex digit.
bool readHexRun(const Text &text, size_t from, size_t count, uint32_t &value) {
    value = 0;
    for (size_t index = from; index < from + count; ++index) {
        int digit = kit::hexDigitValue(text.at(index));
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    return true;
}

// '_X' after an 8-byte classic payload (or R8): a raw length code 9 to F.
uint8_t rawCodeAt(const Text &text, size_t index) {
    if (text.at(index) != '_')
        return 0;
    // A missing or unsuitable digit gives 0, which means no raw code, and is not an error.
    int code = kit::hexDigitValue(text.at(index + 1));
    return code > 8 ? uint8_t(code) : 0;
}

const char *readIdentifier(const Text &text, size_t &index, SocketCanText &parsed) {
    // The place of the first '#' decides the identifier's width. The index ends up just behind it:
    // for 123##1AA on the second '#', which parseSocketCanText takes as the FD mark.
    if (text.at(3) == '#') {
        index = 4;
        if (!readHexRun(text, 0, 3, parsed.digits))
            return "the identifier must be hex digits";
        parsed.canId = parsed.digits;
        return nullptr;
    }
    if (text.at(8) == '#') {
        index = 9;
        parsed.eightDigits = true;
        if (!readHexRun(text, 0, 8, parsed.digits))
            return "the identifier must be hex digits";
        parsed.canId = parsed.digits;
        // Eight digits mean a 29-bit identifier even when the value is small, so 00000123 differs
        // from 123. Error frames are left without the extended flag.
        if ((parsed.canId & SOCKETCAN_ERR_FLAG) == 0)
            parsed.canId |= SOCKETCAN_EFF_FLAG;
        return nullptr;
    }
    return "the identifier needs 3 hex digits (11-bit) or 8 (29-bit), then '#'";
}

// Never refuses: R5 gives length 5, while a bare R or R9 leaves the length at 0.
const char *readRemote(const Text &text, size_t index, SocketCanText &parsed) {
    parsed.canId |= SOCKETCAN_RTR_FLAG;
    int code = kit::hexDigitValue(text.at(index));
    if (index < text.size && code >= 0 && code <= 8) {
        parsed.length = uint8_t(code);
        if (code == 8)
            parsed.rawCode = rawCodeAt(text, index + 1);
    }
    return nullptr;
}

// One dot may precede each byte, so 11.22 and 1122 both give two bytes, while 11..22 and a lone
// last digit are refused. The loop ends after the largest allowed count, and further text is not
// examined except for a classic raw length code.
const char *readPayload(const Text &text, size_t index, size_t most, SocketCanText &parsed) {
    size_t count = 0;
    for (; count < most; ++count) {
        if (text.at(index) == '.')
            ++index;
        if (index >= text.size)
            break;
        int high = kit::hexDigitValue(text.at(index));
        int low = kit::hexDigitValue(text.at(index + 1));
        if (high < 0 || low < 0)
            return "data must be pairs of hex digits";
        parsed.data[count] = uint8_t(high << 4 | low);
        index += 2;
    }
    parsed.length = uint8_t(count);
    if (!parsed.fd && count == CLASSIC_BYTES)
        parsed.rawCode = rawCodeAt(text, index);
    return nullptr;
}

void setFd(const SocketCanText &parsed, qelva::kit::Frame &frame) {
    frame.flags = qelva::kit::fdFlagsOfDigit(parsed.flags);
    // FD lengths come in steps: pad with zeros to the next one, as cansend does.
    frame.len = qelva::kit::fdCodeFor(parsed.length);
}

void setClassic(const SocketCanText &parsed, qelva::kit::Frame &frame) {
    // A raw code replaces the length: eight bytes followed by _C give code 12, though the data
    // stays eight bytes.
    uint8_t code = parsed.rawCode != 0 ? parsed.rawCode : parsed.length;
    frame.len = uint8_t(code | ((parsed.canId & SOCKETCAN_RTR_FLAG) ? REMOTE_FLAG : 0));
}

const char *frameOfText(const SocketCanText &parsed, FrameSource source, qelva::kit::Frame &frame) {
    frame = qelva::kit::Frame{};
    std::memcpy(frame.data, parsed.data, sizeof frame.data);
    uint32_t digits = parsed.digits;
    bool log = source == FrameSource::LOG;
    // Comes first, so that the checks below do not treat an event's digits as an error frame or as
    // too large. From a source other than a log the digits go on as an ordinary identifier.
    if (parsed.eightDigits && log && QELVA_IS_EVENT_ID(digits) && !parsed.fd) {
        frame.id = digits; // an event, as qelva's older logs hold them
        frame.len = parsed.length;
        return nullptr;
    }
    if (parsed.canId & SOCKETCAN_ERR_FLAG) {
        if (log && (digits & ~(SOCKETCAN_ERR_FLAG | CAN_ERROR_CLASS_BITS)) != 0)
            return "an 8-digit identifier above 1FFFFFFF is neither an event nor an error frame";
        frame = qelva::kit::errorFrameOf(digits, parsed.data, parsed.length);
        return nullptr;
    }
    if (parsed.eightDigits && digits > EXTENDED_ID_MASK && log)
        return "an 8-digit identifier above 1FFFFFFF is neither an event nor an error frame";
    // Outside logs, too large an identifier is cut to 29 bits rather than refused: 80000123
    // becomes 123 with the extended flag.
    frame.id = (parsed.canId & SOCKETCAN_EFF_FLAG) ? (digits & EXTENDED_ID_MASK) | EXTENDED_ID_FLAG
                                                   : digits;
    if (parsed.fd)
        setFd(parsed, frame);
    else
        setClassic(parsed, frame);
    return nullptr;
}

// Writes exactly the given number of digits, leading zeros included, and no terminator: 5 with two
// digits gives "05". Returns the place for the next character.
char *writeHex(char *out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = kit::HEX_DIGITS[(value >> shift) & 0xF];
    return out;
}

} // namespace

const char *parseSocketCanText(const char *chars, size_t size, SocketCanText &parsed) {
    parsed = SocketCanText{};
    Text text{chars, size};
    if (size < 4)
        return "a frame is at least 4 characters (123#)";
    size_t index = 0;
    if (const char *why = readIdentifier(text, index, parsed))
        return why;
    if (text.at(index) == 'R' || text.at(index) == 'r')
        return readRemote(text, index + 1, parsed);
    size_t most = CLASSIC_BYTES;
    if (text.at(index) == '#') {
        int flags = kit::hexDigitValue(text.at(index + 1));
        if (flags < 0)
            return "an FD frame needs one hex digit of flags after '##'";
        parsed.fd = true;
        parsed.flags = uint8_t(flags);
        most = MAX_FD_BYTES;
        // Skips the second '#' and the flags digit: in 123##1AABB the index goes from 4 to 6, the
        // first data digit.
        index += 2;
    }
    return readPayload(text, index, most, parsed);
}

const char *parseCanFrame(const char *text, size_t size, qelva::kit::Frame &frame,
                          FrameSource source) {
    SocketCanText parsed;
    if (const char *why = parseSocketCanText(text, size, parsed)) {
        frame = qelva::kit::Frame{};
        return why;
    }
    return frameOfText(parsed, source, frame);
}

size_t formatCanFrame(const qelva::kit::Frame &frame, char *text) {
    return formatCanFrame(frame, text, false);
}

// The buffer's size is not checked. The longest text, a dotted FD frame with an 8-digit identifier
// and 64 bytes, takes 203 characters plus the terminator; the returned length leaves the
// terminator out.
size_t formatCanFrame(const qelva::kit::Frame &frame, char *text, bool dotted) {
    char *out = text;
    bool fd = qelva::kit::isExtendedLength(frame);
    uint8_t code = qelva::kit::lengthCodeOf(frame);
    size_t length = qelva::kit::carriedBytesOf(frame);
    // Events and error frames keep their whole identifier word, because masking would remove the
    // bits that tell them from data frames.
    bool raw = isEvent(frame) || isErrorFrame(frame);
    if (raw)
        out = writeHex(out, frame.id, 8);
    else if (frame.id & EXTENDED_ID_FLAG)
        out = writeHex(out, frame.id & EXTENDED_ID_MASK, 8);
    else
        out = writeHex(out, frame.id & STANDARD_ID_MASK, 3);
    *out++ = '#';
    if (fd) {
        *out++ = '#';
        // Received frames carry the FD flag (logs); a frame a sender prints
        // before sending it (cangen -v) shows only the flags it set.
        uint8_t digit = qelva::kit::fdDigitOf(frame);
        *out++ = kit::HEX_DIGITS[(dotted ? digit : digit | FD_FLAG_FDF) & 0xF];
    } else if (qelva::kit::isRemote(frame)) {
        *out++ = 'R';
        if (code > 8) { // a raw length code: "R8_X"
            *out++ = '8';
            *out++ = '_';
        }
        // Length 0 prints a bare R, code 8 gives R8 and code 12 gives R8_C, the forms readRemote
        // understands.
        if (code != 0)
            *out++ = kit::HEX_DIGITS[code & 0xF];
        *out = '\0';
        return size_t(out - text);
    }
    // Separates the flags digit from the first data byte; readPayload skips this dot when the text
    // is read back.
    if (dotted && fd && length != 0)
        *out++ = '.';
    for (size_t index = 0; index < length; ++index) {
        if (dotted && index != 0)
            *out++ = '.';
        out = writeHex(out, frame.data[index], 2);
    }
    // Here the payload is already complete and the suffix keeps the raw code, in the form
    // rawCodeAt reads.
    if (!fd && code > 8) {
        *out++ = '_';
        *out++ = kit::HEX_DIGITS[code];
    }
    *out = '\0';
    return size_t(out - text);
}

} // namespace qelva::tool
