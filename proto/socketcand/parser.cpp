/*
 * Cuts a byte stream into bracketed texts and turns such a text into a Message.
 * MessageSplitter::feed keeps an unfinished message between calls and gives its sink complete
 * texts and faults. parseMessage splits a text into fields, looks up the first one as the command
 * and lets that command's parser read the others. Fields are views into the caller's text; what a
 * parser keeps is copied into the Message. FD parsers must set the frame's flags before its data,
 * since parseData takes the capacity and the length code from them.
 */
#include "parser.h"

#include "number_text.h"

#include <cstring>

namespace qelva::socketcand {

namespace {

using qelva::kit::parseDecimal;
using qelva::kit::parseHex;

// Built from the same list as the Command enum, so an index here is the enum's value. The words
// are string literals, which is why commandWord can return data() as a NUL-terminated string.
constexpr std::string_view COMMAND_WORDS[] = {
#define SOCKETCAND_COMMAND_WORD(name, word) word,
    SOCKETCAND_COMMANDS(SOCKETCAND_COMMAND_WORD)
#undef SOCKETCAND_COMMAND_WORD
};

// Indexed by the ParseError value in parseErrorText, so the order must be that of the enum.
constexpr const char *PARSE_ERROR_TEXTS[] = {
#define SOCKETCAND_PARSE_ERROR_TEXT(name, text) text,
    SOCKETCAND_PARSE_ERRORS(SOCKETCAND_PARSE_ERROR_TEXT)
#undef SOCKETCAND_PARSE_ERROR_TEXT
};

constexpr uint32_t MAX_STANDARD_ID = 0x7FF;
constexpr uint32_t MAX_EXTENDED_ID = 0x1FFFFFFF;
constexpr size_t EXTENDED_ID_DIGITS = 8;
constexpr size_t MAX_SECONDS_DIGITS = 12;
constexpr size_t MICROSECOND_DIGITS = 6;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Printable ASCII other than the brackets: what a field may hold.
bool isFieldCharacter(char c) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, by the 0x7F
    // bound where it is not.
    return c > ' ' && c < 0x7F && c != '<' && c != '>';
}

// The views point into the text given to parseMessage and are valid only as long as that text is.
struct Fields {
    std::string_view items[MAX_FIELDS];
    size_t count = 0;
};

// A run of spaces is one separator, and the command word is field 0: "send 123 0" gives three
// fields. The field counts tested by the parsers below therefore include the word.
ParseError splitFields(std::string_view inner, Fields &fields) {
    size_t at = 0;
    while (at < inner.size()) {
        if (isSpace(inner[at])) {
            ++at;
            continue;
        }
        size_t start = at;
        while (at < inner.size() && !isSpace(inner[at])) {
            if (!isFieldCharacter(inner[at]))
                return ParseError::BadCharacter;
            ++at;
        }
        // Tested before the store, so one field too many is refused instead of written past the
        // end of items.
        if (fields.count == MAX_FIELDS)
            return ParseError::TooManyFields;
        fields.items[fields.count++] = inner.substr(start, at - start);
    }
    // "<>" and "< >" end here as Empty, which lets parseMessage read items[0] without a test of
    // its own.
    return fields.count == 0 ? ParseError::Empty : ParseError::None;
}

// An identifier of 1 to 8 hex digits: 8 digits, or a value beyond 11 bits,
// make it an extended one.
bool parseIdentifier(std::string_view text, Frame &frame) {
    uint32_t value = 0;
    if (!parseHex(text, EXTENDED_ID_DIGITS, value) || value > MAX_EXTENDED_ID)
        return false;
    // The number of digits matters as well as the value: "123" is the standard identifier 0x123,
    // "00000123" the extended one with the same value, and "800" is extended because 0x800 needs
    // 12 bits.
    bool extended = text.size() == EXTENDED_ID_DIGITS || value > MAX_STANDARD_ID;
    frame.id = extended ? EXTENDED_ID_FLAG | value : value;
    return true;
}

// A classic length is one hex digit, but 9 to F are refused: the value must equal the number of
// data bytes.
bool parseLength(std::string_view text, uint8_t &dlc) {
    uint32_t value = 0;
    if (!parseHex(text, 1, value) || value > MAX_FRAME_DATA)
        return false;
    dlc = static_cast<uint8_t>(value);
    return true;
}

// An FD frame's length in decimal ("64"), one an FD frame can have.
bool parseFdLength(std::string_view text, uint8_t &length) {
    uint64_t value = 0;
    if (!parseDecimal(text, 2, value) || value > MAX_FD_DATA ||
        !validFdLength(static_cast<uint8_t>(value)))
        return false;
    length = static_cast<uint8_t>(value);
    return true;
}

// The flags field of an FD frame: hex, only the bits the protocol knows.
bool parseFdFlags(std::string_view text, Frame &frame) {
    uint32_t value = 0;
    constexpr uint32_t KNOWN = FD_FLAG_BITRATE_SWITCH | FD_FLAG_ERROR_PASSIVE | FD_FLAG_FD;
    if (!parseHex(text, 2, value) || (value & ~KNOWN) != 0)
        return false;
    // FD_FLAG_FD is accepted but not required: "0" and "4" both give an FD frame, since
    // frameFlagsOfFd sets the extended length flag in any case.
    frame.flags = frameFlagsOfFd(static_cast<uint8_t>(value));
    return true;
}

// Data fields: a field of one or two digits is one byte; a longer field of
// an even number of digits is a run of bytes. The frame's length code is
// that of the bytes read.
ParseError parseData(const Fields &fields, size_t first, Frame &frame) {
    // isFd reads the frame's flags, so an FD parser has to call parseFdFlags first; otherwise the
    // limit would be 8 bytes.
    size_t capacity = isFd(frame) ? MAX_FD_DATA : MAX_FRAME_DATA;
    size_t count = 0;
    for (size_t index = first; index < fields.count; ++index) {
        std::string_view field = fields.items[index];
        // "112" could be split into bytes in two ways, so an odd run is refused.
        if (field.size() > 2 && field.size() % 2 != 0)
            return ParseError::BadData;
        size_t bytes = field.size() <= 2 ? 1 : field.size() / 2;
        // The whole field is checked before any of its bytes is stored, so data cannot overflow.
        // With 6 bytes read into a classic frame, "112233" would make 9 and is refused.
        if (count + bytes > capacity)
            return ParseError::BadLength;
        for (size_t byte = 0; byte < bytes; ++byte) {
            // "112233" is read as 11, 22, 33, and a lone "5" as 0x05.
            std::string_view digits = field.size() <= 2 ? field : field.substr(byte * 2, 2);
            uint32_t value = 0;
            if (!parseHex(digits, 2, value))
                return ParseError::BadData;
            frame.data[count++] = static_cast<uint8_t>(value);
        }
    }
    if (isFd(frame) && !validFdLength(static_cast<uint8_t>(count)))
        return ParseError::BadLength;
    // A classic length code up to 8 is the byte count itself, while an FD frame needs a lookup: 12
    // bytes become code 9.
    frame.len = isFd(frame) ? fdCodeOf(static_cast<uint8_t>(count)) : static_cast<uint8_t>(count);
    return ParseError::None;
}

// seconds.microseconds: 1 to 12 digits, a point, 1 to 6 digits (a shorter
// fraction is a decimal fraction: "1.5" is 1.500000). The frame is stamped
// with it.
bool parseTimestamp(std::string_view text, Frame &frame) {
    size_t point = text.find('.');
    if (point == std::string_view::npos)
        return false;
    uint64_t seconds = 0;
    uint64_t part = 0;
    std::string_view fraction = text.substr(point + 1);
    if (!parseDecimal(text.substr(0, point), MAX_SECONDS_DIGITS, seconds) ||
        !parseDecimal(fraction, MICROSECOND_DIGITS, part) || seconds > MAX_TIMESTAMP_SECONDS)
        return false;
    // The missing digits are filled in as zeros on the right: for "1.5", part goes from 5 to
    // 500000 in five steps, while "1.000005" keeps 5.
    for (size_t digits = fraction.size(); digits < MICROSECOND_DIGITS; ++digits)
        part *= 10;
    // With at most 12 digits of seconds the result stays below 10^18, well inside 64 bits.
    frame.timestamp = seconds * 1000000u + part;
    return true;
}

// The capacity leaves out the NUL, so out must have room for capacity + 1 characters.
void copyText(std::string_view text, char *out, size_t capacity) {
    size_t length = text.size() < capacity ? text.size() : capacity;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

bool findCommand(std::string_view word, Command &command) {
    for (size_t index = 0; index < sizeof COMMAND_WORDS / sizeof COMMAND_WORDS[0]; ++index) {
        // The whole word must match, case included: "Send" is an unknown command.
        if (COMMAND_WORDS[index] == word) {
            command = static_cast<Command>(index);
            return true;
        }
    }
    return false;
}

ParseError parseSend(const Fields &fields, Message &message) {
    if (fields.count < 3)
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[1], message.frame))
        return ParseError::BadIdentifier;
    uint8_t dlc = 0;
    if (!parseLength(fields.items[2], dlc))
        return ParseError::BadLength;
    ParseError error = parseData(fields, 3, message.frame);
    if (error != ParseError::None)
        return error;
    // "send 123 3 11 22" announces 3 bytes but carries 2, so it is a mismatch. For a classic
    // frame, len can be compared directly because it is the byte count.
    return message.frame.len == dlc ? ParseError::None : ParseError::LengthMismatch;
}

ParseError parseSendRtr(const Fields &fields, Message &message) {
    if (fields.count != 3)
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[1], message.frame))
        return ParseError::BadIdentifier;
    uint8_t dlc = 0;
    if (!parseLength(fields.items[2], dlc))
        return ParseError::BadLength;
    // A remote request carries no data; len holds the number of bytes asked for, with REMOTE_FLAG
    // added.
    message.frame.len = static_cast<uint8_t>(dlc | REMOTE_FLAG);
    return ParseError::None;
}

// "SEC USEC" of the broadcast manager's commands, as microseconds.
bool parseInterval(std::string_view seconds, std::string_view micros, uint64_t &interval) {
    uint64_t whole = 0;
    uint64_t part = 0;
    // The second field is a count of microseconds, not a decimal fraction: "1 5" is 1000005, where
    // parseTimestamp reads "1.5" as 1500000. Nine digits are allowed, so "0 1500000" is a valid
    // 1.5 seconds.
    if (!parseDecimal(seconds, 9, whole) || !parseDecimal(micros, 9, part))
        return false;
    interval = whole * 1000000u + part;
    return true;
}

// "ID DLC B0 ..." starting at field `first`, the data one field per byte.
ParseError parseFrameFields(const Fields &fields, size_t first, Message &message) {
    // The identifier and the length must be there, data need not be: "update 123 0" passes with
    // first = 1.
    if (fields.count < first + 2)
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[first], message.frame))
        return ParseError::BadIdentifier;
    uint8_t dlc = 0;
    if (!parseLength(fields.items[first + 1], dlc))
        return ParseError::BadLength;
    ParseError error = parseData(fields, first + 2, message.frame);
    if (error != ParseError::None)
        return error;
    return message.frame.len == dlc ? ParseError::None : ParseError::LengthMismatch;
}

// add, filter: "SEC USEC ID DLC B0 ..."
ParseError parseTimedFrame(const Fields &fields, Message &message) {
    // The five are the word, both interval fields, the identifier and the length.
    if (fields.count < 5)
        return ParseError::WrongFieldCount;
    if (!parseInterval(fields.items[1], fields.items[2], message.intervalUs))
        return ParseError::BadTimestamp;
    return parseFrameFields(fields, 3, message);
}

// delete, unsubscribe: "ID"
ParseError parseIdentifierOnly(const Fields &fields, Message &message) {
    if (fields.count != 2)
        return ParseError::WrongFieldCount;
    return parseIdentifier(fields.items[1], message.frame) ? ParseError::None
                                                           : ParseError::BadIdentifier;
}

// subscribe: "SEC USEC ID"
ParseError parseSubscribe(const Fields &fields, Message &message) {
    if (fields.count != 4)
        return ParseError::WrongFieldCount;
    if (!parseInterval(fields.items[1], fields.items[2], message.intervalUs))
        return ParseError::BadTimestamp;
    return parseIdentifier(fields.items[3], message.frame) ? ParseError::None
                                                           : ParseError::BadIdentifier;
}

// muxfilter: "SEC USEC ID NFRAMES" and NFRAMES times 8 data bytes, the
// multiplex mask first.
ParseError parseMuxFilter(const Fields &fields, Message &message) {
    if (fields.count < 5)
        return ParseError::WrongFieldCount;
    if (!parseInterval(fields.items[1], fields.items[2], message.intervalUs))
        return ParseError::BadTimestamp;
    if (!parseIdentifier(fields.items[3], message.frame))
        return ParseError::BadIdentifier;
    uint64_t frames = 0;
    // Two is the least that makes sense: the multiplex mask and one frame. The upper bound keeps
    // the writes below inside mux.
    if (!parseDecimal(fields.items[4], 3, frames) || frames < 2 || frames > MAX_MUX_FRAMES)
        return ParseError::BadLength;
    // Two frames need exactly 5 + 16 = 21 fields, and the largest filter 5 + 288 = 293, which fits
    // MAX_FIELDS.
    if (fields.count != 5 + frames * MAX_FRAME_DATA)
        return ParseError::LengthMismatch;
    for (size_t i = 0; i < frames * MAX_FRAME_DATA; ++i) {
        uint32_t byte = 0;
        std::string_view field = fields.items[5 + i];
        // Stricter than parseData: a byte here must be written with two digits.
        if (field.size() != 2 || !parseHex(field, 2, byte))
            return ParseError::BadData;
        // The bytes fill mux row by row: i = 11 is frame 1, byte 3.
        message.mux[i / MAX_FRAME_DATA][i % MAX_FRAME_DATA] = static_cast<uint8_t>(byte);
    }
    message.muxCount = static_cast<uint16_t>(frames);
    return ParseError::None;
}

ParseError parseStatistics(const Fields &fields, Message &message) {
    uint64_t value = 0;
    // A field that is not a number is also reported as WrongFieldCount. Nine digits fit 32 bits,
    // so the cast below loses nothing.
    if (fields.count != 2 || !parseDecimal(fields.items[1], 9, value))
        return ParseError::WrongFieldCount;
    message.value = static_cast<uint32_t>(value);
    return ParseError::None;
}

ParseError parseStat(const Fields &fields, Message &message) {
    if (fields.count != 5)
        return ParseError::WrongFieldCount;
    for (size_t i = 0; i < 4; ++i) {
        uint64_t value = 0;
        // Ten digits can go beyond 32 bits, hence the separate range test; 4294967295 is the
        // largest value accepted.
        if (!parseDecimal(fields.items[1 + i], 10, value) || value > 0xFFFFFFFFu)
            return ParseError::BadData;
        message.stat[i] = static_cast<uint32_t>(value);
    }
    return ParseError::None;
}

// "< fdsend ID FLAGS LEN B0 B1 ... >"
ParseError parseFdSend(const Fields &fields, Message &message) {
    if (fields.count < 4)
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[1], message.frame))
        return ParseError::BadIdentifier;
    // Must come before parseData, which would otherwise treat the frame as a classic one.
    if (!parseFdFlags(fields.items[2], message.frame))
        return ParseError::BadData;
    uint8_t length = 0;
    if (!parseFdLength(fields.items[3], length))
        return ParseError::BadLength;
    ParseError error = parseData(fields, 4, message.frame);
    if (error != ParseError::None)
        return error;
    // For an FD frame len is a code, not a count, so it is turned back into bytes first: 12 bytes
    // are stored as code 9 and compared as 12.
    return dataLengthOf(message.frame) == length ? ParseError::None : ParseError::LengthMismatch;
}

// "< fdframe ID FLAGS SEC.USEC DATA >"
ParseError parseFdFrame(const Fields &fields, Message &message) {
    if (fields.count < 4)
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[1], message.frame))
        return ParseError::BadIdentifier;
    if (!parseFdFlags(fields.items[2], message.frame))
        return ParseError::BadData;
    if (!parseTimestamp(fields.items[3], message.frame))
        return ParseError::BadTimestamp;
    // There is no length field to compare with; the digits alone give the length, and with no data
    // field it is 0.
    return parseData(fields, 4, message.frame);
}

// The words of an "extensions" message; words not known here are skipped,
// so that a newer peer can name more.
ParseError parseExtensions(const Fields &fields, Message &message) {
    // "rtr fd" gives 0x01 | 0x02 = 0x03. A repeated word changes nothing, an unknown one adds 0,
    // and a message without words is valid and leaves no bits set.
    for (size_t index = 1; index < fields.count; ++index)
        message.extensions |=
            extensionOfWord(fields.items[index].data(), fields.items[index].size());
    return ParseError::None;
}

ParseError parseReceived(const Fields &fields, Message &message) {
    bool remote = message.command == Command::Rtr;
    // "frame" may end after its timestamp, with no data. "rtr" needs exactly one more field, the
    // length asked for, as in "rtr 123 1.5 4".
    if (fields.count < 3 || (remote && fields.count != 4))
        return ParseError::WrongFieldCount;
    if (!parseIdentifier(fields.items[1], message.frame))
        return ParseError::BadIdentifier;
    if (!parseTimestamp(fields.items[2], message.frame))
        return ParseError::BadTimestamp;
    if (remote) {
        uint8_t dlc = 0;
        if (!parseLength(fields.items[3], dlc))
            return ParseError::BadLength;
        message.frame.len = static_cast<uint8_t>(dlc | REMOTE_FLAG);
        return ParseError::None;
    }
    return parseData(fields, 3, message.frame);
}

ParseError parseOpen(const Fields &fields, Message &message) {
    if (fields.count != 2)
        return ParseError::WrongFieldCount;
    std::string_view name = fields.items[1];
    // A long name is refused rather than cut, since a shortened one could name a different bus.
    if (name.size() > MAX_BUS_NAME)
        return ParseError::BadBusName;
    copyText(name, message.text, MAX_BUS_NAME);
    return ParseError::None;
}

// The error's fields joined by single spaces, cut to MAX_ERROR_TEXT.
ParseError parseError(const Fields &fields, Message &message) {
    size_t length = 0;
    for (size_t index = 1; index < fields.count && length < MAX_ERROR_TEXT; ++index) {
        if (index > 1) {
            if (length + 1 >= MAX_ERROR_TEXT)
                break; // no room for a word after the space
            message.text[length++] = ' ';
        }
        std::string_view field = fields.items[index];
        // A word that does not fit is cut: at length 90, ten characters become six and the loop
        // ends at 96.
        size_t room = MAX_ERROR_TEXT - length;
        size_t take = field.size() < room ? field.size() : room;
        std::memcpy(message.text + length, field.data(), take);
        length += take;
    }
    // length is at most MAX_ERROR_TEXT, the index of the last element of text. An error without
    // words gives "".
    message.text[length] = '\0';
    return ParseError::None;
}

struct ExtensionName {
    Extension extension;
    std::string_view word;
};
constexpr ExtensionName EXTENSION_NAMES[] = {
#define SOCKETCAND_EXTENSION_NAME(name, word, bit) {name, word},
    SOCKETCAND_EXTENSIONS(SOCKETCAND_EXTENSION_NAME)
#undef SOCKETCAND_EXTENSION_NAME
};

} // namespace

const char *extensionWord(Extension extension) {
    // The match is on one exact value, so a combination such as 0x03 has no word and gives "".
    for (const ExtensionName &name : EXTENSION_NAMES)
        if (name.extension == extension)
            return name.word.data();
    return "";
}

// The word need not be NUL-terminated: parseExtensions passes a piece of the message.
uint8_t extensionOfWord(const char *word, size_t length) {
    for (const ExtensionName &name : EXTENSION_NAMES)
        if (name.word == std::string_view(word, length))
            return name.extension;
    return 0;
}

const char *commandWord(Command command) {
    // The index is not range-checked, so the argument must be one of the enumerators.
    return COMMAND_WORDS[static_cast<size_t>(command)].data();
}

const char *parseErrorText(ParseError error) {
    size_t index = static_cast<size_t>(error);
    if (index >= sizeof PARSE_ERROR_TEXTS / sizeof PARSE_ERROR_TEXTS[0])
        return "unknown error";
    return PARSE_ERROR_TEXTS[index];
}

ParseError parseMessage(std::string_view text, Message &message) {
    if (text.size() > MAX_MESSAGE_LENGTH)
        return ParseError::TooLong;
    // The size test has to come first: front() and back() need a non-empty text, and size() - 2
    // below must not wrap.
    if (text.size() < 2 || text.front() != '<' || text.back() != '>')
        return ParseError::NotBracketed;
    // The two errors above leave the caller's message untouched, later ones may leave it partly
    // filled. The fresh start also matters to parseExtensions, which adds bits to what is there.
    message = Message{};
    Fields fields;
    ParseError error = splitFields(text.substr(1, text.size() - 2), fields);
    if (error != ParseError::None)
        return error;
    if (!findCommand(fields.items[0], message.command))
        return ParseError::UnknownCommand;
    switch (message.command) {
    case Command::Send:
        return parseSend(fields, message);
    case Command::SendRtr:
        return parseSendRtr(fields, message);
    case Command::FdSend:
        return parseFdSend(fields, message);
    case Command::FdFrame:
        return parseFdFrame(fields, message);
    case Command::Extensions:
        return parseExtensions(fields, message);
    case Command::Add:
    case Command::Filter:
        return parseTimedFrame(fields, message);
    case Command::Update:
        return parseFrameFields(fields, 1, message);
    case Command::Delete:
    case Command::Unsubscribe:
        return parseIdentifierOnly(fields, message);
    case Command::Subscribe:
        return parseSubscribe(fields, message);
    case Command::MuxFilter:
        return parseMuxFilter(fields, message);
    case Command::Statistics:
        return parseStatistics(fields, message);
    case Command::Stat:
        return parseStat(fields, message);
    case Command::Frame:
    case Command::Rtr:
        return parseReceived(fields, message);
    case Command::Open:
        return parseOpen(fields, message);
    case Command::Error:
        return parseError(fields, message);
    // Hi, Ok, Echo, RawMode, BcmMode and ControlMode arrive here; they are a bare word with
    // nothing after it.
    default:
        return fields.count == 1 ? ParseError::None : ParseError::WrongFieldCount;
    }
}

void MessageSplitter::reset() {
    length_ = 0;
    inMessage_ = false;
    overlong_ = false;
    inGarbage_ = false;
}

// All state is in members, so a message may arrive in any number of pieces: "<o" in one call and
// "k>" in the next deliver "<ok>".
void MessageSplitter::feed(const char *bytes, size_t count, Sink &sink) {
    for (size_t index = 0; index < count; ++index) {
        char c = bytes[index];
        // A '<' starts a new message whatever came before: "<a<ok>" reports one fault for "<a" and
        // still delivers "<ok>". After an overlong message no second fault is sent, as TooLong was
        // already reported.
        if (c == '<') {
            if (inMessage_ && !overlong_)
                sink.fault(ParseError::NotBracketed);
            inMessage_ = true;
            overlong_ = false;
            inGarbage_ = false;
            buffer_[0] = c;
            length_ = 1;
            continue;
        }
        if (!inMessage_) {
            // A run of stray bytes is reported once, at its first byte; inGarbage_ stays set until
            // the next '<'. Spaces between messages are ignored.
            if (!isSpace(c) && !inGarbage_) {
                inGarbage_ = true;
                sink.fault(ParseError::Garbage);
            }
            continue;
        }
        if (overlong_) {
            if (c == '>')
                reset();
            continue;
        }
        // A message of exactly 1024 characters still passes, since its '>' is stored at length
        // 1023. The next byte is one too many, and from there input is dropped up to a '>' or a
        // new '<'.
        if (length_ == MAX_MESSAGE_LENGTH) {
            overlong_ = true;
            length_ = 0;
            sink.fault(ParseError::TooLong);
            // The byte that overflowed may itself end the message; without this test the splitter
            // would go on discarding.
            if (c == '>')
                reset();
            continue;
        }
        buffer_[length_++] = c;
        if (c == '>') {
            std::string_view text(buffer_, length_);
            // reset clears only the counters and flags, so text still shows the finished message.
            // The next message overwrites the buffer, so a sink must copy what it wants to keep.
            reset();
            sink.message(text);
        }
    }
}

} // namespace qelva::socketcand
