/*
 * Converts frames between three forms: the CanFrame struct, the log text and the library's two
 * record types. Parsing runs a Cursor over the text: readIdentifier consumes the identifier and
 * the first '#', then the next character selects the FD, remote or classic reader. Each reader
 * returns nullptr or the reason for refusing, and the first reason is passed straight up. The
 * length code and the byte count are kept apart throughout, because a classic code above 8 still
 * means eight bytes and a remote frame has a code but no data.
 */
#include "can_frame.h"

#include <algorithm>
#include <cstring>

namespace {

// Indexed by length code. The values must stay in ascending order, since fdCodeFor takes the first
// one that is large enough.
constexpr uint8_t FD_BYTES[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr uint32_t ERROR_FRAME_FLAG = 0x20000000u;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr size_t CLASSIC_BYTES = 8;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text is bounded by end, not by a terminator. peek gives '\0' there, so callers can compare a
// character without testing done first.
struct Cursor {
    const char *at;
    const char *end;
    bool done() const { return at == end; }
    char peek() const { return at == end ? '\0' : *at; }
};

// The number of digits, not the value, decides the kind of identifier: "123" is an 11-bit one,
// "00000123" a 29-bit one that gets EXTENDED_ID_FLAG.
const char *readIdentifier(Cursor &cursor, CanFrame &frame, bool acceptAny) {
    uint32_t id = 0;
    int digits = 0;
    for (; !cursor.done() && hexValue(*cursor.at) >= 0; ++cursor.at, ++digits) {
        // A ninth digit would shift the first one out of the 32-bit id.
        if (digits == 8)
            return "the identifier has more than 8 hex digits";
        id = id << 4 | uint32_t(hexValue(*cursor.at));
    }
    if (cursor.peek() != '#')
        return digits == 0 ? "expected a hex identifier" : "expected '#' after the identifier";
    ++cursor.at;
    if (digits == 3) {
        if (id > STANDARD_ID_MASK)
            return "an 11-bit identifier is at most 7FF";
        frame.id = id;
        return nullptr;
    }
    if (digits != 8)
        return "the identifier needs 3 hex digits (11-bit) or 8 (29-bit)";
    if (id <= EXTENDED_ID_MASK) {
        frame.id = id | EXTENDED_ID_FLAG;
        return nullptr;
    }
    if (!acceptAny)
        return "a 29-bit identifier is at most 1FFFFFFF";
    frame.id = id; // an event or a logged error frame, kept as it is
    frame.errorFrame = !QELVA_IS_EVENT_ID(id) && (id & ERROR_FRAME_FLAG) != 0;
    return nullptr;
}

// Reads up to the end or a '_', which is left for the caller to judge. Dots are skipped only
// between whole bytes: "0011.2233" gives four bytes, "1.1" is refused.
const char *readBytes(Cursor &cursor, CanFrame &frame, size_t most) {
    size_t count = 0;
    while (!cursor.done() && *cursor.at != '_') {
        if (*cursor.at == '.' && count > 0) {
            ++cursor.at;
            continue;
        }
        int high = hexValue(*cursor.at);
        // A lone last digit makes low -1 without reading past the end.
        int low = high < 0 || cursor.at + 1 == cursor.end ? -1 : hexValue(cursor.at[1]);
        if (low < 0)
            return "data must be pairs of hex digits";
        // Tested before the write, so data is never filled beyond the caller's limit.
        if (count == most)
            return most == CLASSIC_BYTES ? "at most 8 data bytes" : "at most 64 data bytes";
        frame.data[count++] = uint8_t(high << 4 | low);
        cursor.at += 2;
    }
    frame.length = uint8_t(count);
    return nullptr;
}

// A bare 'R' leaves the code at 0. The length stays 0 whatever the digit says.
const char *readRemote(Cursor &cursor, CanFrame &frame) {
    frame.remote = true;
    if (cursor.done())
        return nullptr;
    int code = hexValue(*cursor.at++);
    if (code < 0 || !cursor.done())
        return "a remote frame takes one hex digit of length code after 'R'";
    frame.code = uint8_t(code);
    return nullptr;
}

const char *readClassic(Cursor &cursor, CanFrame &frame) {
    if (const char *why = readBytes(cursor, frame, CLASSIC_BYTES))
        return why;
    frame.code = frame.length;
    if (cursor.done())
        return nullptr;
    // readBytes stopped at '_', so the code is the character after it and must be the last one.
    // "1122334455667788_F" gives length 8 and code 15; "_8" is refused because plain eight bytes
    // already mean that.
    int code = cursor.at + 1 < cursor.end ? hexValue(cursor.at[1]) : -1;
    if (frame.length != 8 || code < 9 || cursor.at + 2 != cursor.end)
        return "'_X' gives eight data bytes a length code X of 9 to F";
    frame.code = uint8_t(code);
    return nullptr;
}

const char *readFd(Cursor &cursor, CanFrame &frame) {
    frame.fd = true;
    int flags = cursor.done() ? -1 : hexValue(*cursor.at);
    if (flags < 0)
        return "an FD frame needs one hex digit of flags after '##'";
    ++cursor.at;
    frame.fdFlags = uint8_t(flags);
    if (const char *why = readBytes(cursor, frame, MAX_FD_BYTES))
        return why;
    if (!cursor.done())
        return "an FD frame takes no '_' length code";
    // FD lengths come in steps: pad with zeros to the next one.
    frame.code = fdCodeFor(frame.length);
    // Nine bytes get code 9 and so length 12. The three added bytes are already zero because
    // parseCanFrame cleared the frame.
    frame.length = fdBytesOf(frame.code);
    return nullptr;
}

// Writes a fixed number of digits, highest first, with leading zeros and no terminator, and
// returns the position after them.
char *writeHex(char *out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = HEX_DIGITS[(value >> shift) & 0xF];
    return out;
}

} // namespace

bool isEvent(const CanFrame &frame) {
    return QELVA_IS_EVENT_ID(frame.id);
}

bool isErrorFrame(const CanFrame &frame) {
    return frame.errorFrame;
}

uint8_t fdBytesOf(uint8_t code) {
    return FD_BYTES[code & DLC_MASK];
}

// Ten bytes give code 9, which holds 12. Anything above 64 ends at code 15.
uint8_t fdCodeFor(uint8_t bytes) {
    uint8_t code = 0;
    while (code < 15 && FD_BYTES[code] < bytes)
        ++code;
    return code;
}

// The frame is reset first and filled as reading goes on, so after a refusal it may be partly set
// and must not be used.
const char *parseCanFrame(const char *text, size_t size, CanFrame &frame, bool acceptAny) {
    frame = CanFrame{};
    Cursor cursor{text, text + size};
    if (const char *why = readIdentifier(cursor, frame, acceptAny))
        return why;
    if (cursor.peek() == '#') {
        ++cursor.at;
        return readFd(cursor, frame);
    }
    if (cursor.peek() == 'R' || cursor.peek() == 'r') {
        ++cursor.at;
        return readRemote(cursor, frame);
    }
    return readClassic(cursor, frame);
}

// The text buffer needs room for MAX_FRAME_TEXT characters, terminator included.
size_t formatCanFrame(const CanFrame &frame, char *text) {
    char *out = text;
    // Events and error frames keep all 32 bits of their identifier, so parseCanFrame needs
    // acceptAny to read them back.
    bool raw = isEvent(frame) || frame.errorFrame;
    if (raw)
        out = writeHex(out, frame.id, 8);
    else if (frame.id & EXTENDED_ID_FLAG)
        out = writeHex(out, frame.id & EXTENDED_ID_MASK, 8);
    else
        out = writeHex(out, frame.id & STANDARD_ID_MASK, 3);
    *out++ = '#';
    if (frame.fd) {
        *out++ = '#';
        *out++ = HEX_DIGITS[frame.fdFlags & 0xF];
    } else if (frame.remote) {
        *out++ = 'R';
        if (frame.code != 0)
            *out++ = HEX_DIGITS[frame.code & 0xF];
        *out = '\0';
        return size_t(out - text);
    }
    for (size_t index = 0; index < frame.length; ++index)
        out = writeHex(out, frame.data[index], 2);
    // Only a classic code above 8 has to be spelled out; up to 8 the number of data digits already
    // tells it.
    if (!frame.fd && frame.code > 8) {
        *out++ = '_';
        *out++ = HEX_DIGITS[frame.code];
    }
    *out = '\0';
    return size_t(out - text);
}

CanFrame canFrameOf(const FrameRecord &record) {
    CanFrame frame;
    frame.id = record.id;
    // An event's len is taken as a plain byte count, while a frame's len also holds the remote
    // flag and is masked. A frame with code 15 gets length 8, a remote one length 0.
    if (QELVA_IS_EVENT_ID(record.id)) {
        frame.length = uint8_t(std::min<size_t>(record.len, CLASSIC_BYTES));
        frame.code = frame.length;
    } else {
        frame.remote = (record.len & REMOTE_FLAG) != 0;
        frame.code = record.len & DLC_MASK;
        frame.length = frame.remote ? 0 : uint8_t(std::min<size_t>(frame.code, CLASSIC_BYTES));
    }
    std::memcpy(frame.data, record.data, CLASSIC_BYTES);
    return frame;
}

CanFrame canFrameOf(const FrameRecordX &record) {
    CanFrame frame;
    frame.id = record.id;
    frame.fd = (record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0;
    // Records without the extended length go through the classic conversion, so both record types
    // follow the same rules for events and remote frames.
    if (!frame.fd) {
        FrameRecord classic{};
        classic.id = record.id;
        classic.len = record.len;
        std::memcpy(classic.data, record.data, CLASSIC_BYTES);
        return canFrameOf(classic);
    }
    frame.code = record.len & DLC_MASK;
    frame.length = fdBytesOf(frame.code);
    if (record.flags & FRAMEX_FLAG_BITRATE_SWITCH)
        frame.fdFlags |= FD_FLAG_BITRATE_SWITCH;
    if (record.flags & FRAMEX_FLAG_ERROR_PASSIVE)
        frame.fdFlags |= FD_FLAG_ERROR_STATE;
    std::memcpy(frame.data, record.data, frame.length);
    return frame;
}

// For classic frames and events: the record has no place for the FD flags, and only eight data
// bytes are copied.
FrameRecord classicRecordOf(const CanFrame &frame) {
    FrameRecord record{};
    record.id = frame.id;
    record.len = uint8_t(frame.code | (frame.remote ? REMOTE_FLAG : 0));
    std::memcpy(record.data, frame.data, CLASSIC_BYTES);
    return record;
}

FrameRecordX extendedRecordOf(const CanFrame &frame) {
    FrameRecordX record{};
    record.id = frame.id;
    record.len = uint8_t(frame.code | (frame.remote ? REMOTE_FLAG : 0));
    if (frame.fd) {
        record.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
        if (frame.fdFlags & FD_FLAG_BITRATE_SWITCH)
            record.flags |= FRAMEX_FLAG_BITRATE_SWITCH;
        if (frame.fdFlags & FD_FLAG_ERROR_STATE)
            record.flags |= FRAMEX_FLAG_ERROR_PASSIVE;
    }
    // An FD frame may carry up to 64 bytes and copies its own length; the other frames copy the
    // full eight-byte field.
    std::memcpy(record.data, frame.data, frame.fd ? frame.length : CLASSIC_BYTES);
    return record;
}
