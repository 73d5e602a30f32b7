/*
 * Turns an offline command's text into a FrameRecord or gives the reason for refusing it.
 * parseFrameText clears the record, then sends frames to parseClassicFrame, which uses the shared
 * grammar of parseCanFrame and refuses FD and error frames; events go through parseIdentifier and
 * then parseData. After a refusal an event's record may be partly filled, so callers must look at
 * the result first.
 */
#include "frame_syntax.h"

#include "can_frame.h"
#include "number_text.h"

#include <cstring>

namespace qelva::tool {

namespace {

constexpr int STANDARD_ID_DIGITS = 3;
constexpr int EXTENDED_ID_DIGITS = 8;

// Reads up to and including '#' and leaves the cursor on the first data character, where parseData
// starts.
const char *parseIdentifier(const char *&cursor, IdentifierForm form, uint32_t &id) {
    int digits = 0;
    id = 0;
    for (; kit::hexDigitValue(*cursor) >= 0; ++cursor, ++digits) {
        // Tested before the shift, so a ninth digit cannot push bits out of the 32-bit identifier.
        if (digits == EXTENDED_ID_DIGITS)
            return "the identifier has more than 8 hex digits";
        id = id << 4 | uint32_t(kit::hexDigitValue(*cursor));
    }
    if (*cursor != '#')
        return digits == 0 ? "expected a hex identifier" : "expected '#' after the identifier";
    ++cursor;
    // An event takes one to eight digits as they stand, with no range check and no flag added:
    // "1#" gives identifier 1.
    if (form == IdentifierForm::EVENT)
        return digits == 0 ? "expected a hex identifier" : nullptr;
    if (digits == STANDARD_ID_DIGITS) {
        if (id > STANDARD_ID_MASK)
            return "an 11-bit identifier is at most 7FF";
        return nullptr;
    }
    if (digits == EXTENDED_ID_DIGITS) {
        if (id > EXTENDED_ID_MASK)
            return "a 29-bit identifier is at most 1FFFFFFF";
        id |= EXTENDED_ID_FLAG;
        return nullptr;
    }
    return "the identifier needs 3 hex digits (11-bit) or 8 (29-bit)";
}

const char *parseRemote(const char *cursor, FrameRecord &frame) {
    int code = 0;
    if (*cursor != '\0') {
        code = kit::hexDigitValue(*cursor++);
        if (code < 0 || *cursor != '\0')
            return "a remote frame takes one hex digit of length code after 'R'";
    }
    frame.len = uint8_t(REMOTE_FLAG | code);
    return nullptr;
}

const char *parseData(const char *cursor, IdentifierForm form, FrameRecord &frame) {
    int count = 0;
    while (*cursor != '\0' && *cursor != '_') {
        // Dots are skipped only after the first byte: "11.22" gives two bytes, ".11" is refused.
        if (*cursor == '.' && count > 0) {
            ++cursor;
            continue;
        }
        int high = kit::hexDigitValue(cursor[0]);
        // The second digit is read only when the first is one, so the scan never steps past the
        // terminating NUL.
        int low = high < 0 ? -1 : kit::hexDigitValue(cursor[1]);
        if (low < 0)
            return "data must be pairs of hex digits";
        // Checked before the store, which keeps the index inside the record's eight bytes.
        if (count == 8)
            return "at most 8 data bytes";
        frame.data[count++] = uint8_t(high << 4 | low);
        cursor += 2;
    }
    frame.len = uint8_t(count);
    if (*cursor == '\0')
        return nullptr;
    int code = kit::hexDigitValue(cursor[1]);
    if (form == IdentifierForm::EVENT)
        return "an event takes no length code";
    if (count != 8 || code < 9 || cursor[2] != '\0')
        return "'_X' gives eight data bytes a length code X of 9 to F";
    frame.len = uint8_t(code);
    return nullptr;
}

} // namespace

// A frame takes the one grammar of the tool (can_frame.h); an event, its
// own form below.
const char *parseClassicFrame(const char *text, FrameRecord &record) {
    qelva::kit::Frame frame;
    if (const char *why = parseCanFrame(text, frame))
        return why;
    if (qelva::kit::isExtendedLength(frame))
        return "FD frames (ID##FLAGS DATA) have no bit image here: give a classic frame (ID#DATA)";
    if (isErrorFrame(frame))
        return "an error frame (8 digits with bit 29, 20000000) has no bit image: give a frame";
    // The record is filled only once both refusals are past.
    qelva::kit::storeFrame(frame, record);
    return nullptr;
}

const char *parseFrameText(const char *text, IdentifierForm form, FrameRecord &frame) {
    // Data bytes the text does not give stay 0.
    std::memset(&frame, 0, sizeof frame);
    if (form == IdentifierForm::FRAME)
        return parseClassicFrame(text, frame);
    const char *cursor = text;
    if (const char *why = parseIdentifier(cursor, form, frame.id))
        return why;
    if (form == IdentifierForm::FRAME && *cursor == '#')
        return "FD frames (ID##FLAGS DATA) have no bit image here: give a classic frame (ID#DATA)";
    if (form == IdentifierForm::FRAME && (*cursor == 'R' || *cursor == 'r'))
        return parseRemote(cursor + 1, frame);
    return parseData(cursor, form, frame);
}

} // namespace qelva::tool
