/*
 * Writes and reads the lines of a candump log. formatLogLine builds a whole line from a kit frame;
 * LogTimeWriter::write, formatLogName and writeRecordText produce the same three parts, in that
 * order, for a caller that joins them itself. For reading, LogReader::nextLine delivers a line
 * without its newline and parseLogLine splits it into time, interface and frame. The writers do
 * not check for room, so the caller's buffer must hold the longest result.
 */
#include "log_format.h"

#include <cstring>

namespace qelva::tool {

namespace {

constexpr uint64_t MICROSECONDS = 1000000;
constexpr size_t MAX_INTERFACE = 32;
constexpr size_t LONGEST_LINE = 4096;

// Two digits at a time: a log writes a timestamp for every frame.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233"
    "34353637383940414243444546474849505152535455565758596061626364656667"
    "6869707172737475767778798081828384858687888990919293949596979899";

// Each byte's two hex digits.
struct HexPairs {
    // Two characters for each of 256 values, with no terminator; readers copy exactly two.
    char text[512];
    constexpr HexPairs() : text() {
        constexpr char DIGITS[] = "0123456789ABCDEF";
        for (int value = 0; value < 256; ++value) {
            text[2 * value] = DIGITS[value >> 4];
            text[2 * value + 1] = DIGITS[value & 0xF];
        }
    }
};
constexpr HexPairs HEX_PAIRS;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr uint8_t CLASSIC_BYTES = 8;

// The value must be at most 255, or the copy reads beyond the table.
char *writeHexByte(char *out, unsigned value) {
    std::memcpy(out, HEX_PAIRS.text + 2 * value, 2);
    return out + 2;
}

char *writeHexBytes(char *out, const uint8_t *bytes, size_t count) {
    for (size_t index = 0; index < count; ++index)
        out = writeHexByte(out, bytes[index]);
    return out;
}

// Collects the digits from the last to the first, then writes them in reverse: 12345 is stored as
// 5, 4, 3, 2, 1. Twenty places hold any 64-bit value, so minimumDigits must not exceed 20. No NUL
// is written.
char *writeDecimal(char *out, uint64_t value, int minimumDigits) {
    char digits[20];
    int count = 0;
    while (value >= 100) {
        const char *pair = DIGIT_PAIRS + 2 * (value % 100);
        digits[count++] = pair[1];
        digits[count++] = pair[0];
        value /= 100;
    }
    // At most two digits are left here; a value of 0 still yields one '0'.
    digits[count++] = char('0' + value % 10);
    if (value >= 10)
        digits[count++] = char('0' + value / 10);
    while (count < minimumDigits)
        digits[count++] = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

const char *parseTimestamp(const char *&at, const char *end, uint64_t &timeUs) {
    if (at == end || *at != '(')
        return "expected '(' and a timestamp";
    ++at;
    uint64_t seconds = 0;
    int digits = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at, ++digits) {
        // Twelve digits of seconds times 1000000 stay below 10^18, so the sum in microseconds
        // cannot overflow 64 bits.
        if (digits == 12)
            return "the timestamp is out of range";
        seconds = seconds * 10 + uint64_t(*at - '0');
    }
    if (digits == 0 || at == end || *at != '.')
        return "expected a timestamp of seconds.microseconds";
    ++at;
    uint64_t fraction = 0;
    int places = 0;
    // Places after the sixth are read but dropped, not rounded: ".1234567" gives 123456.
    for (; at < end && *at >= '0' && *at <= '9'; ++at, ++places)
        if (places < 6)
            fraction = fraction * 10 + uint64_t(*at - '0');
    if (places == 0 || at == end || *at != ')')
        return "expected a timestamp of seconds.microseconds";
    ++at;
    // Scales a short fraction up to microseconds: ".5" becomes 500000.
    for (int place = places; place < 6; ++place)
        fraction *= 10;
    timeUs = seconds * MICROSECONDS + fraction;
    return nullptr;
}

void skipSpaces(const char *&at, const char *end) {
    while (at < end && isSpace(*at))
        ++at;
}

const char *wordEnd(const char *at, const char *end) {
    while (at < end && !isSpace(*at))
        ++at;
    return at;
}

} // namespace

size_t formatSeconds(uint64_t timeUs, char *text, int secondDigits) {
    char *out = writeDecimal(text, timeUs / MICROSECONDS, secondDigits);
    *out++ = '.';
    out = writeDecimal(out, timeUs % MICROSECONDS, 6);
    *out = '\0';
    return size_t(out - text);
}

char *LogTimeWriter::write(uint64_t timeUs, char *out) {
    uint64_t second = timeUs / MICROSECONDS;
    // Consecutive frames mostly share a second, so its digits are converted only when it changes;
    // the fraction is written every time.
    if (second != second_) {
        second_ = second;
        prefix_[0] = '(';
        prefixLength_ = size_t(writeDecimal(prefix_ + 1, second, LOG_SECOND_DIGITS) - prefix_);
        prefix_[prefixLength_++] = '.';
    }
    std::memcpy(out, prefix_, prefixLength_);
    out += prefixLength_;
    auto fraction = uint32_t(timeUs - second * MICROSECONDS);
    // The fraction is below 1000000, so each index is at most 99: 123456 is written as 12, 34 and
    // 56. The closing ')' is left to formatLogName.
    std::memcpy(out, DIGIT_PAIRS + 2 * (fraction / 10000), 2);
    std::memcpy(out + 2, DIGIT_PAIRS + 2 * (fraction / 100 % 100), 2);
    std::memcpy(out + 4, DIGIT_PAIRS + 2 * (fraction % 100), 2);
    return out + 6;
}

// Begins with the ')' that closes the timestamp and right-aligns the name: "can0" with a width of
// 6 gets two spaces before it. Names are cut at 32 characters.
size_t formatLogName(const char *interface, size_t nameWidth, char *out) {
    char *start = out;
    *out++ = ')';
    *out++ = ' ';
    size_t length = strnlen(interface, MAX_INTERFACE);
    for (size_t pad = length; pad < nameWidth && pad < MAX_INTERFACE; ++pad)
        *out++ = ' ';
    std::memcpy(out, interface, length);
    out += length;
    *out++ = ' ';
    return size_t(out - start);
}

// Writes the frame's text straight from a record and returns the end, with neither NUL nor
// newline; the caller adds them.
char *writeRecordText(const FrameRecordX &record, char *out) {
    uint32_t id = record.id;
    if (id & EXTENDED_ID_FLAG) {
        uint32_t extended = id & EXTENDED_ID_MASK;
        out = writeHexByte(out, extended >> 24);
        out = writeHexByte(out, (extended >> 16) & 0xFF);
        out = writeHexByte(out, (extended >> 8) & 0xFF);
        out = writeHexByte(out, extended & 0xFF);
    } else {
        *out++ = HEX_DIGITS[(id >> 8) & 0x7];
        out = writeHexByte(out, id & 0xFF);
    }
    *out++ = '#';
    uint8_t code = record.len & DLC_MASK;
    if (record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) {
        // The FD bit is set on each FD frame, so one without other flags starts "##4" and one with
        // the bit-rate switch "##5".
        unsigned flags = FD_FLAG_FDF;
        if (record.flags & FRAMEX_FLAG_BITRATE_SWITCH)
            flags |= FD_FLAG_BITRATE_SWITCH;
        if (record.flags & FRAMEX_FLAG_ERROR_PASSIVE)
            flags |= FD_FLAG_ERROR_STATE;
        *out++ = '#';
        *out++ = HEX_DIGITS[flags];
        return writeHexBytes(out, record.data, qelva::kit::bytesOfCode(code, true));
    }
    if (record.len & REMOTE_FLAG) {
        *out++ = 'R';
        // Code 0 gives "R", 5 gives "R5" and 9 gives "R8_9".
        if (code > CLASSIC_BYTES) { // a raw length code: "R8_X"
            *out++ = '8';
            *out++ = '_';
        }
        if (code != 0)
            *out++ = HEX_DIGITS[code];
        return out;
    }
    // Codes 9 to F still mean eight bytes, and the raw code follows: code 9 writes eight bytes and
    // then "_9".
    out = writeHexBytes(out, record.data, code < CLASSIC_BYTES ? code : CLASSIC_BYTES);
    if (code > CLASSIC_BYTES) {
        *out++ = '_';
        *out++ = HEX_DIGITS[code];
    }
    return out;
}

size_t formatLogLine(uint64_t timeUs, const char *interface, const qelva::kit::Frame &frame,
                     char *line, size_t nameWidth) {
    char *out = line;
    *out++ = '(';
    // The NUL that formatSeconds leaves is overwritten by the ')' of formatLogName.
    out += formatSeconds(timeUs, out, LOG_SECOND_DIGITS);
    out += formatLogName(interface, nameWidth, out);
    out += formatCanFrame(frame, out);
    *out++ = '\n';
    *out = '\0';
    return size_t(out - line);
}

// Works on the given size and needs no NUL. Returns nullptr for a good line and also for a blank
// one, which leaves the record unfilled, so callers must test blank before using it.
const char *parseLogLine(const char *line, size_t size, LogRecord &record, bool &blank) {
    const char *at = line;
    const char *end = line + size;
    skipSpaces(at, end);
    blank = at == end;
    if (blank)
        return nullptr;
    if (const char *why = parseTimestamp(at, end, record.timeUs))
        return why;
    skipSpaces(at, end);
    const char *nameEnd = wordEnd(at, end);
    if (nameEnd == at)
        return "expected an interface name after the timestamp";
    if (size_t(nameEnd - at) > MAX_INTERFACE)
        return "the interface name is longer than 32 characters";
    record.interface.assign(at, nameEnd);
    at = nameEnd;
    skipSpaces(at, end);
    const char *frameEnd = wordEnd(at, end);
    if (frameEnd == at)
        return "expected a frame after the interface name";
    // The LOG source also admits event identifiers, which a command's argument does not treat as
    // events.
    if (const char *why = parseCanFrame(at, size_t(frameEnd - at), record.frame, FrameSource::LOG))
        return why;
    at = frameEnd;
    skipSpaces(at, end);
    // The word may be absent and its text is not checked; anything after it is refused.
    at = wordEnd(at, end); // the direction word some writers add
    skipSpaces(at, end);
    return at == end ? nullptr : "more than one word after the frame";
}

// fgets returns at each line end, so a pipe is read as it is written. The
// chunk is first filled with a byte other than NUL: the last NUL in it then
// ends what fgets read, and an earlier one came from the input.
bool LogReader::nextLine(std::string &line, bool &tooLong, bool &binary) {
    constexpr char FILLER = '\x01';
    line.clear();
    tooLong = false;
    binary = false;
    char chunk[512];
    bool any = false;
    for (;;) {
        std::memset(chunk, FILLER, sizeof chunk);
        if (std::fgets(chunk, sizeof chunk, input_) == nullptr)
            break;
        any = true;
        // fgets stores a NUL whenever it succeeds, so the backward scan stops inside the chunk.
        // For "ab" and a newline it stops at index 3, the number of bytes read.
        const char *end = chunk + sizeof chunk - 1;
        while (*end != '\0')
            --end;
        size_t length = size_t(end - chunk);
        if (std::memchr(chunk, '\0', length) != nullptr)
            binary = true;
        bool ended = length > 0 && chunk[length - 1] == '\n';
        // An overlong line is still read to its end so that the next call starts on a fresh line;
        // its collected text is incomplete and must not be parsed.
        if (line.size() + length <= LONGEST_LINE)
            line.append(chunk, ended ? length - 1 : length);
        else
            tooLong = true;
        // A NUL in the input stops the reading at once, possibly in mid-line.
        if (ended || binary)
            break;
    }
    // A last line without a newline still counts, as do overlong and binary ones, so the number
    // matches the input's lines.
    if (any)
        ++lineNumber_;
    return any;
}

// Fails on input that cannot seek, such as a pipe, and then leaves the line number as it was.
bool LogReader::rewind() {
    if (std::fseek(input_, 0, SEEK_SET) != 0)
        return false;
    lineNumber_ = 0;
    return true;
}

} // namespace qelva::tool
