// The frame text, the candump log line and the net filters: every syntax
// written and read back, and the refusals that matter.
#include "../scratch_file.h"
#include "can_frame.h"
#include "log_format.h"
#include "net_selector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// Checks the text forms the tools share with candump: frames, log lines and the selectors that
// pick a net and its frames. Most tests walk a table and either write a parsed value back or
// compare the reason for a refusal. Parsers return a null pointer on success and a reason
// otherwise, so a test asserts that result before it looks at what was parsed. Selectors are
// parsed first and then asked about frames, and about events by way of their error frames.
struct RoundTrip {
    const char *intent;
    const char *text;    // what a user or a log gives
    // The tool's own spelling, which can differ from the input: dots go, letters become upper
    // case, and an FD frame gains the flag 4, so "##1" is written as "##5".
    const char *written; // what the tool writes back
    // Eight digits set the 29-bit flag even for a small number, so "00000001#" is not the same
    // identifier as "001#".
    uint32_t id;
    // The code on the wire, not the number of bytes: "_F" gives 15 with 8 bytes of data, and "R5"
    // gives 5 with none.
    uint8_t code;
    // The bytes carried, after padding. Nine bytes do not exist as an FD length, so they become 12
    // with code 9, and three zero bytes are added to the text.
    uint8_t length;
    bool fd;
    bool remote;
};

const RoundTrip ROUND_TRIPS[] = {
    {"11-bit with data", "123#AA55", "123#AA55", 0x123, 2, 2, false, false},
    {"no data", "7FF#", "7FF#", 0x7FF, 0, 0, false, false},
    {"29-bit", "1F334455#1122", "1F334455#1122", 0x1F334455 | EXTENDED_ID_FLAG, 2, 2, false, false},
    {"29-bit with a small id", "00000001#", "00000001#", 0x1 | EXTENDED_ID_FLAG, 0, 0, false,
     false},
    {"dots part the bytes", "123#11.22.33", "123#112233", 0x123, 3, 3, false, false},
    {"lower case", "1ab#aa", "1AB#AA", 0x1AB, 1, 1, false, false},
    {"remote", "123#R", "123#R", 0x123, 0, 0, false, true},
    {"remote with a length code", "123#R5", "123#R5", 0x123, 5, 0, false, true},
    {"length code beyond 8", "123#1122334455667788_F", "123#1122334455667788_F", 0x123, 15, 8,
     false, false},
    {"FD with flags, written with the FD bit", "123##1AABB", "123##5AABB", 0x123, 2, 2, true,
     false},
    {"FD flags read with the FD bit", "123##5AABB", "123##5AABB", 0x123, 2, 2, true, false},
    {"FD padded to the next length", "123##0112233445566778899", "123##4112233445566778899000000",
     0x123, 9, 12, true, false},
    {"FD 64 bytes",
     "12345678##3"
     "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
     "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
     "12345678##7"
     "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
     "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
     0x12345678 | EXTENDED_ID_FLAG, 15, 64, true, false},
};

// A frame stored in a record of the library and taken back.
template <typename Record> qelva::kit::Frame throughRecord(const qelva::kit::Frame &frame) {
    // The record type has to suit the frame: FrameRecordX for FD frames, FrameRecord for the
    // others. ReadAndWrittenBack chooses by isExtendedLength.
    Record record;
    qelva::kit::storeFrame(frame, record);
    return qelva::kit::frameOf(record);
}

TEST(FrameText, ReadAndWrittenBack) {
    for (const RoundTrip &c : ROUND_TRIPS) {
        qelva::kit::Frame frame;
        ASSERT_EQ(parseCanFrame(c.text, frame), nullptr) << c.intent;
        EXPECT_EQ(frame.id, c.id) << c.intent;
        EXPECT_EQ(qelva::kit::lengthCodeOf(frame), c.code) << c.intent;
        EXPECT_EQ(qelva::kit::carriedBytesOf(frame), c.length) << c.intent;
        EXPECT_EQ(qelva::kit::isExtendedLength(frame), c.fd) << c.intent;
        EXPECT_EQ(qelva::kit::isRemote(frame), c.remote) << c.intent;
        char text[MAX_FRAME_TEXT];
        size_t length = formatCanFrame(frame, text);
        // Built from the returned length, so this checks that length as well; the comparison
        // further down uses the terminating NUL instead.
        EXPECT_EQ(std::string(text, length), c.written) << c.intent;
        // Through the library's records and back.
        qelva::kit::Frame through = qelva::kit::isExtendedLength(frame)
                                        ? throughRecord<FrameRecordX>(frame)
                                        : throughRecord<FrameRecord>(frame);
        formatCanFrame(through, text);
        EXPECT_STREQ(text, c.written) << c.intent << " through the records";
    }
}

// The digit 3 is 1 (bit rate switch) plus 2 (error passive). The extended-length flag comes from
// the "##" itself.
TEST(FrameText, RecordsCarryTheFdFlags) {
    qelva::kit::Frame frame;
    ASSERT_EQ(parseCanFrame("123##3AA", frame), nullptr);
    FrameRecordX record;
    qelva::kit::storeFrame(frame, record);
    EXPECT_EQ(record.flags,
              FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH | FRAMEX_FLAG_ERROR_PASSIVE);
    EXPECT_EQ(record.len, 1);
}

struct Refusal {
    const char *text;
    const char *why;
};

// Texts cansend refuses too (the whole table of verdicts is
// tests/data/frame_grammar.tsv); these are the reasons the tool gives.
const Refusal REFUSALS[] = {
    {"", "a frame is at least 4 characters (123#)"},
    {"123", "a frame is at least 4 characters (123#)"},
    {"1234#", "the identifier needs 3 hex digits (11-bit) or 8 (29-bit), then '#'"},
    {"12G#11", "the identifier must be hex digits"},
    {"123#1", "data must be pairs of hex digits"},
    {"123#11..22", "data must be pairs of hex digits"},
    {"123##", "an FD frame needs one hex digit of flags after '##'"},
    {"123##011_F", "data must be pairs of hex digits"},
};

// A reason is compared word for word because users see it. The '#' must stand after 3 or 8 digits,
// which is why "1234#" fails on its identifier, and a length code such as "_F" is not accepted on
// an FD frame.
TEST(FrameText, Refusals) {
    for (const Refusal &c : REFUSALS) {
        qelva::kit::Frame frame;
        const char *why = parseCanFrame(c.text, frame);
        ASSERT_NE(why, nullptr) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
}

// Writes a line, reads it and writes the frame again, so an error in either direction shows.
TEST(LogLine, WrittenAndReadBack) {
    const char *frames[] = {"123#AA55",
                            "1F334455#1122",
                            "123#R5",
                            "123##5AABB",
                            "7FF#",
                            "40000002#0083000000000000",
                            "20000004#0004000000000000"};
    for (const char *text : frames) {
        qelva::kit::Frame frame;
        // The list includes an event and an error frame, which are texts of a log and not frames a
        // user would send, so the source is given as LOG.
        ASSERT_EQ(parseCanFrame(text, std::strlen(text), frame, FrameSource::LOG), nullptr) << text;
        char line[MAX_LOG_LINE];
        size_t length = formatLogLine(1703412345123456ull, "qelva7", frame, line);
        // The time is split at a million: 1703412345123456 µs becomes 1703412345.123456. The
        // returned length includes the line end.
        EXPECT_EQ(std::string(line, length),
                  std::string("(1703412345.123456) qelva7 ") + text + "\n");
        LogRecord record;
        // Starts as true, so the check below proves that the parser clears it.
        bool blank = true;
        // One less than the length, because the parser takes a line without its newline.
        ASSERT_EQ(parseLogLine(line, length - 1, record, blank), nullptr) << line;
        EXPECT_FALSE(blank);
        EXPECT_EQ(record.timeUs, 1703412345123456ull);
        EXPECT_EQ(record.interface, "qelva7");
        char again[MAX_FRAME_TEXT];
        formatCanFrame(record.frame, again);
        EXPECT_STREQ(again, text);
    }
}

// The bits above the identifier decide the kind: 40000002 is an event and 20000004 an error frame,
// while 00000004 is an ordinary 29-bit frame although it also has eight digits.
TEST(LogLine, KindsOfRecord) {
    LogRecord record;
    bool blank = false;
    const char *event = "(1.000000) qelva0 40000002#0083";
    ASSERT_EQ(parseLogLine(event, std::strlen(event), record, blank), nullptr);
    EXPECT_TRUE(isEvent(record.frame));
    const char *error = "(1.000000) can0 20000004#0004000000000000";
    ASSERT_EQ(parseLogLine(error, std::strlen(error), record, blank), nullptr);
    EXPECT_TRUE(isErrorFrame(record.frame));
    const char *frame = "(1.000000) can0 00000004#00";
    ASSERT_EQ(parseLogLine(frame, std::strlen(frame), record, blank), nullptr);
    EXPECT_FALSE(isErrorFrame(record.frame));
    EXPECT_FALSE(isEvent(record.frame));
}

struct LineCase {
    const char *line;
    const char *why; // nullptr: read
    // The fraction is read by decimal place, so ".5" is 500000 µs and not 5. Digits past the sixth
    // are dropped: ".1234567" gives 123456.
    uint64_t timeUs;
    const char *interface;
};

const LineCase LINE_CASES[] = {
    {"(0.5) can0 123#", nullptr, 500000, "can0"},
    {"(12.000001)\tvcan1\t123#11 R", nullptr, 12000001, "vcan1"},
    {"(1703412345.1234567) qelva0 123#00\r", nullptr, 1703412345123456, "qelva0"},
    {"1703412345.123456 qelva0 123#00", "expected '(' and a timestamp", 0, ""},
    {"(1703412345) qelva0 123#00", "expected a timestamp of seconds.microseconds", 0, ""},
    {"(1.5) qelva0", "expected a frame after the interface name", 0, ""},
    {"(1.5) qelva0 123#00 R extra", "more than one word after the frame", 0, ""},
    {"(1.5) qelva0 123#0", "data must be pairs of hex digits", 0, ""},
    {"(99999999999999.5) qelva0 123#", "the timestamp is out of range", 0, ""},
};

// Accepts tabs, a carriage return at the end and one word after the frame, such as the "R" in the
// table; a second word is refused.
TEST(LogLine, ReadsWhatOtherWritersWriteAndRefusesTheRest) {
    for (const LineCase &c : LINE_CASES) {
        LogRecord record;
        bool blank = false;
        const char *why = parseLogLine(c.line, std::strlen(c.line), record, blank);
        if (c.why == nullptr) {
            ASSERT_EQ(why, nullptr) << c.line << ": " << why;
            EXPECT_EQ(record.timeUs, c.timeUs) << c.line;
            EXPECT_EQ(record.interface, c.interface) << c.line;
        } else {
            ASSERT_NE(why, nullptr) << c.line;
            EXPECT_STREQ(why, c.why) << c.line;
        }
    }
    LogRecord record;
    bool blank = false;
    // A blank line is no error, so a null reason alone does not mean that a record was read; a
    // caller has to look at blank first.
    EXPECT_EQ(parseLogLine("  \r", 3, record, blank), nullptr);
    EXPECT_TRUE(blank);
}

TEST(LogReader, LinesOfAnyEndingAndTooLongOnes) {
    FILE *file = qelva::test::scratchFile();
    ASSERT_NE(file, nullptr);
    // Longer than the reader accepts for one line.
    std::string longLine(5000, 'x');
    std::fputs("(1.0) qelva0 123#\r\n\n", file);
    std::fputs(longLine.c_str(), file);
    std::fputs("\n(2.0) qelva0 456#", file); // no line end at the end
    std::rewind(file);
    LogReader reader(file);
    std::string line;
    bool tooLong = false;
    ASSERT_TRUE(reader.nextLine(line, tooLong));
    // The reader removes the newline and leaves the carriage return, which parseLogLine tolerates.
    EXPECT_EQ(line, "(1.0) qelva0 123#\r");
    ASSERT_TRUE(reader.nextLine(line, tooLong));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(reader.nextLine(line, tooLong));
    // A line that is too long still counts as read and returns true. Its remainder is skipped, so
    // the next call starts at the following line and not in the middle of this one.
    EXPECT_TRUE(tooLong);
    ASSERT_TRUE(reader.nextLine(line, tooLong));
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(line, "(2.0) qelva0 456#");
    // Empty and overlong lines are counted too, so the number matches what an editor shows.
    EXPECT_EQ(reader.lineNumber(), 4u);
    EXPECT_FALSE(reader.nextLine(line, tooLong));
    std::fclose(file);
}

struct FilterCase {
    // The net, then filters. ID:MASK admits a frame when both agree under the mask, and ID~MASK
    // when they do not. One match is enough unless "j" asks for all of them.
    const char *selector;
    const char *frame;
    bool admitted;
};

const FilterCase FILTER_CASES[] = {
    {"qelva0", "123#", true},
    {"0,123:7FF", "123#", true},
    {"0,123:7FF", "124#", false},
    {"0,123:7FF", "00000123#", true}, // candump: the mask decides, not the digits
    {"0,123:C00007FF", "00000123#", false},
    {"0,123:C00007FF", "123#R", false},
    {"0,100:700", "1FF#", true},
    {"0,100~700", "1FF#", false},
    {"0,100~700", "2FF#", true},
    {"0,12345678:1FFFFFFF", "12345678#", true},
    {"0,12345678:1FFFFFFF", "678#", false},
    {"0,100:700,200:700", "2AB#", true},
    {"0,100:700,200:700,j", "2AB#", false},
    {"0,100:7F0,105~7FF,j", "10A#", true},
    {"0,100:7F0,105~7FF,j", "105#", false},
};

// With mask 7FF the 29-bit 00000123 passes, since its flag is not compared; C00007FF adds the
// 29-bit and remote flags and so refuses it and "123#R". For 2AB the masked value is 200: the
// second of the two filters matches, which suffices alone but not with "j".
TEST(NetSelector, CandumpFilters) {
    for (const FilterCase &c : FILTER_CASES) {
        NetSelector selector;
        ASSERT_EQ(parseNetSelector(c.selector, true, false, selector), nullptr) << c.selector;
        qelva::kit::Frame frame;
        ASSERT_EQ(parseCanFrame(c.frame, frame), nullptr) << c.frame;
        EXPECT_EQ(admitsFrame(selector, frame), c.admitted) << c.selector << " " << c.frame;
    }
}

// Byte 1 is the state code of a controller event or the capture byte of a bus error; the remaining
// bytes stay zero and so add no overruns or counters.
FrameRecord eventRecord(uint32_t id, uint8_t byte1) {
    FrameRecord event{};
    event.id = id;
    event.len = 8;
    event.data[1] = byte1;
    return event;
}

// An error mask is compared with the classes of the event's error frame: bus-off (0xC0) gives C0,
// which shares 40 with the mask, while passive (0x80) gives 84 and shares nothing. Once there is
// an error mask it decides alone for such events, and the last argument, -e, cannot let a refused
// one in.
TEST(NetSelector, EventsByTheClassesOfTheirErrorFrames) {
    NetSelector selector;
    ASSERT_EQ(parseNetSelector("qelva3,#40", true, false, selector), nullptr); // bus-off
    EXPECT_EQ(selector.net, 3u);
    EXPECT_TRUE(admitsEvent(selector, eventRecord(EVENT_CONTROLLER_STATE, 0xC0), false));
    EXPECT_FALSE(admitsEvent(selector, eventRecord(EVENT_CONTROLLER_STATE, 0x80), true));
    EXPECT_FALSE(admitsEvent(selector, eventRecord(EVENT_CAN_ERROR, 0x83), true));
    ASSERT_EQ(parseNetSelector("qelva3,#8", true, false, selector), nullptr); // protocol
    EXPECT_TRUE(admitsEvent(selector, eventRecord(EVENT_CAN_ERROR, 0x83), false));
    // Events without an error frame pass with -e alone.
    EXPECT_TRUE(admitsEvent(selector, eventRecord(EVENT_BITRATE, 0), true));
    EXPECT_FALSE(admitsEvent(selector, eventRecord(EVENT_BUSLOAD, 0), false));
    // The selector is reused, so parsing must drop the earlier "#8"; if it stayed, the bus error
    // below would pass without -e.
    ASSERT_EQ(parseNetSelector("qelva3", true, false, selector), nullptr);
    EXPECT_FALSE(admitsEvent(selector, eventRecord(EVENT_CAN_ERROR, 0x83), false));
    EXPECT_TRUE(admitsEvent(selector, eventRecord(EVENT_CAN_ERROR, 0x83), true));
}

// With the arguments false and true a bit rate is read, with true and false it is refused. 255 is
// the highest net, and a filter left empty after a comma is an error and not a filter that admits
// everything.
TEST(NetSelector, NamesAndBitRates) {
    NetSelector selector;
    EXPECT_EQ(parseNetSelector("qelva255@500000", false, true, selector), nullptr);
    EXPECT_EQ(selector.net, 255u);
    EXPECT_EQ(selector.bitrate, 500000u);
    EXPECT_STREQ(parseNetSelector("qelva0@500000", true, false, selector),
                 "this command takes no '@BITRATE'");
    EXPECT_STREQ(parseNetSelector("qelva-1", true, false, selector),
                 "a net is qelvaN or N, N from 0 to 255");
    EXPECT_STREQ(parseNetSelector("0,,", true, false, selector), "empty filter after ','");
    EXPECT_STREQ(parseNetSelector("0,#", true, false, selector),
                 "a filter is ID:MASK, ID~MASK, #ERRORMASK or j (in hex)");
}

} // namespace

} // namespace qelva::test
