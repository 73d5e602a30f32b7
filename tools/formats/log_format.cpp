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

char *writeDecimal(char *out, uint64_t value, int minimumDigits) {
    char digits[20];
    int count = 0;
    while (value >= 100) {
        const char *pair = DIGIT_PAIRS + 2 * (value % 100);
        digits[count++] = pair[1];
        digits[count++] = pair[0];
        value /= 100;
    }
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
        if (digits == 12)
            return "the timestamp is out of range";
        seconds = seconds * 10 + uint64_t(*at - '0');
    }
    if (digits == 0 || at == end || *at != '.')
        return "expected a timestamp of seconds.microseconds";
    ++at;
    uint64_t fraction = 0;
    int places = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at, ++places)
        if (places < 6)
            fraction = fraction * 10 + uint64_t(*at - '0');
    if (places == 0 || at == end || *at != ')')
        return "expected a timestamp of seconds.microseconds";
    ++at;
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

size_t formatLogLine(uint64_t timeUs, const char *interface, const CanFrame &frame, char *line,
                     size_t nameWidth) {
    char *out = line;
    *out++ = '(';
    out += formatSeconds(timeUs, out, LOG_SECOND_DIGITS);
    *out++ = ')';
    *out++ = ' ';
    size_t length = strnlen(interface, MAX_INTERFACE);
    for (size_t pad = length; pad < nameWidth && pad < MAX_INTERFACE; ++pad)
        *out++ = ' ';
    std::memcpy(out, interface, length);
    out += length;
    *out++ = ' ';
    out += formatCanFrame(frame, out);
    *out++ = '\n';
    *out = '\0';
    return size_t(out - line);
}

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
    if (const char *why = parseCanFrame(at, size_t(frameEnd - at), record.frame, FrameSource::LOG))
        return why;
    at = frameEnd;
    skipSpaces(at, end);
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
        const char *end = chunk + sizeof chunk - 1;
        while (*end != '\0')
            --end;
        size_t length = size_t(end - chunk);
        if (std::memchr(chunk, '\0', length) != nullptr)
            binary = true;
        bool ended = length > 0 && chunk[length - 1] == '\n';
        if (line.size() + length <= LONGEST_LINE)
            line.append(chunk, ended ? length - 1 : length);
        else
            tooLong = true;
        if (ended || binary)
            break;
    }
    if (any)
        ++lineNumber_;
    return any;
}

bool LogReader::rewind() {
    if (std::fseek(input_, 0, SEEK_SET) != 0)
        return false;
    lineNumber_ = 0;
    return true;
}

} // namespace qelva::tool
