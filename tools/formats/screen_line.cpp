/*
 * Builds the text of one frame by appending to the caller's string. appendLongFrame settles the
 * length to show, has putHead lay out identifier and length in a small fixed field, then adds the
 * bytes and at most one of the error marker and the ASCII column. Decoded error classes and event
 * text come last, while a remote frame ends right after its head. Nothing is remembered between
 * calls, so the caller keeps the indent setting in ScreenView.
 */
#include "screen_line.h"

#include "error_frame.h"
#include "number_text.h"

#include <cstdio>
#include <cstring>

namespace qelva::tool {

namespace {

constexpr char SWAP_DELIMITER = '`';
constexpr size_t CLASSIC_BYTES = 8;
const char *const COLOURS[] = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m",
                               "\x1b[35m", "\x1b[36m", "\x1b[91m", "\x1b[92m",
                               "\x1b[93m", "\x1b[94m", "\x1b[95m", "\x1b[96m"};

// Fills from the last digit backwards and writes exactly `digits` characters without a terminator:
// 0x123 with 3 digits gives 1, 2, 3. Higher digits are dropped.
void putHex(char *at, uint32_t value, int digits) {
    for (int index = digits - 1; index >= 0; --index, value >>= 4)
        at[index] = kit::HEX_DIGITS[value & 0xF];
}

// The identifier and the length, in candump's fixed columns; returns the
// offset after them.
size_t putHead(char *head, const qelva::kit::Frame &frame, const ScreenView &view, size_t shown) {
    // Fifteen blanks cover the largest offset, 10, plus the five characters of the length part.
    // The caller appends by count, so no terminator is needed.
    std::memset(head, ' ', 15);
    // Events and error frames show their whole identifier word, flag bits included, so they are
    // told apart before the 29-bit flag is looked at.
    bool raw = isEvent(frame) || isErrorFrame(frame);
    size_t offset = 10;
    if (raw)
        putHex(head, frame.id, 8);
    else if (frame.id & EXTENDED_ID_FLAG)
        putHex(head, frame.id & EXTENDED_ID_MASK, 8);
    else if (view.indentStandard)
        putHex(head + 5, frame.id & STANDARD_ID_MASK, 3);
    else
        putHex(head, frame.id & STANDARD_ID_MASK, 3), offset = 5;
    // The second digit takes the column that is blank before the bracket in the other forms, so
    // the data starts in the same place.
    if (qelva::kit::isExtendedLength(frame)) {
        head[offset] = '[';
        head[offset + 1] = char('0' + shown / 10);
        head[offset + 2] = char('0' + shown % 10);
        head[offset + 3] = ']';
    } else if (view.rawCode) {
        uint8_t code = qelva::kit::lengthCodeOf(frame);
        head[offset + 1] = '{';
        // The raw code replaces the length only when 8 is shown: code 12 prints {C}, code 5 prints
        // {5}.
        head[offset + 2] = kit::HEX_DIGITS[shown == CLASSIC_BYTES && code > 8 ? code : shown];
        head[offset + 3] = '}';
    } else {
        head[offset + 1] = '[';
        head[offset + 2] = char('0' + shown);
        head[offset + 3] = ']';
    }
    return offset;
}

void appendBytes(std::string &line, const qelva::kit::Frame &frame, const ScreenView &view) {
    size_t count = qelva::kit::carriedBytesOf(frame);
    for (size_t step = 0; step < count; ++step) {
        // Swapped, AA 55 is read from index 1 down to 0 and gives 55`AA; the first byte still
        // follows a space.
        size_t index = view.swap ? count - 1 - step : step;
        line += view.swap && step != 0 ? SWAP_DELIMITER : ' ';
        uint8_t byte = frame.data[index];
        if (view.binary) {
            for (int bit = 7; bit >= 0; --bit)
                line += (byte >> bit & 1) ? '1' : '0';
        } else {
            line += kit::HEX_DIGITS[byte >> 4];
            line += kit::HEX_DIGITS[byte & 0xF];
        }
    }
}

void appendPadded(std::string &line, size_t width, const char *text) {
    size_t length = std::strlen(text);
    if (width > length)
        line.append(width - length, ' ');
    line += text;
}

void appendAscii(std::string &line, const qelva::kit::Frame &frame, const ScreenView &view,
                 size_t columnWidth) {
    size_t count = qelva::kit::carriedBytesOf(frame);
    const char *quote = view.swap ? "`" : "'";
    // Fills the columns of absent bytes so that the quotes line up: 2 bytes of width 3 give 3 * 6
    // + 4 = 22, which is 21 blanks and the quote. More than 8 bytes would wrap the unsigned
    // subtraction, so the caller checks the length first.
    appendPadded(line, columnWidth * (CLASSIC_BYTES - count) + 4, quote);
    for (size_t step = 0; step < count; ++step) {
        uint8_t byte = frame.data[view.swap ? count - 1 - step : step];
        line += byte > 0x1F && byte < 0x7F ? char(byte) : '.';
    }
    line += quote;
}

void appendErrorText(std::string &line, const qelva::kit::Frame &frame) {
    ErrorFrame error;
    error.canId = frame.id;
    std::memcpy(error.data, frame.data, CAN_ERROR_LENGTH);
    char text[512];
    describeErrorFrame(error, "\n\t", text, sizeof text);
    line += "\n\t";
    line += text;
}

} // namespace

const char *colourOfIdentifier(uint32_t id) {
    // The product wraps at 32 bits and its upper half picks the colour: identifier 1 gives
    // 0x9E3779B1, then 0x9E37 = 40503, and 40503 % 12 = 3.
    uint32_t mixed = id * 2654435761u;
    return COLOURS[(mixed >> 16) % (sizeof COLOURS / sizeof COLOURS[0])];
}

void appendLongFrame(std::string &line, const qelva::kit::Frame &frame, const ScreenView &view,
                     const char *eventText) {
    bool remote = qelva::kit::isRemote(frame);
    size_t length = qelva::kit::carriedBytesOf(frame);
    uint8_t code = qelva::kit::lengthCodeOf(frame);
    // A remote frame has no data to count, so the length it asks for is shown, at most 8.
    size_t shown = remote ? (code > 8 ? 8 : code) : length;
    char head[16];
    size_t offset = putHead(head, frame, view, shown);
    if (remote) {
        line.append(head, offset + 5);
        line += " remote request";
        return;
    }
    line.append(head, offset + 5);
    appendBytes(line, frame, view);
    size_t columnWidth = view.binary ? 9 : 3;
    if (length <= CLASSIC_BYTES) {
        if (isErrorFrame(frame))
            appendPadded(line, columnWidth * (CLASSIC_BYTES - length) + 13, "ERRORFRAME");
        else if (view.ascii && eventText == nullptr)
            appendAscii(line, frame, view, columnWidth);
    }
    if (isErrorFrame(frame) && view.errorText)
        appendErrorText(line, frame);
    if (eventText != nullptr) {
        line += "   ";
        line += eventText;
    }
}

} // namespace qelva::tool
