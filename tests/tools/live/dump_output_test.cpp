// What dump writes straight from the records is what it writes for the
// same frames taken one by one: the frame text, the time and the whole log
// line, with every option that changes a log line, across the blocks a log
// file is written in.
#include "../scratch_file.h"
#include "can_frame.h"
#include "dump_output.h"
#include "log_format.h"
#include "net_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// The length code is taken as given and not derived from the data, so a case can pair a length
// with fewer or more bytes. The data must fit into the record, as the copy does not check its
// size.
FrameRecordX recordOf(uint32_t id, uint8_t len, uint8_t flags, std::vector<uint8_t> data) {
    FrameRecordX record{};
    record.id = id;
    record.len = len;
    record.flags = flags;
    std::copy(data.begin(), data.end(), record.data);
    return record;
}

// The text is taken by the returned length and needs no terminating zero.
std::string recordText(const FrameRecordX &record) {
    char text[MAX_FRAME_TEXT];
    return std::string(text, writeRecordText(record, text));
}

// The long way round, as a reference: the record is first turned into a frame and the frame is
// then formatted.
std::string frameText(const FrameRecordX &record) {
    char text[MAX_FRAME_TEXT];
    return std::string(text, formatCanFrame(qelva::kit::receivedFrameOf(record), text));
}

const std::vector<uint8_t> BYTES = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0xF0,
                                    0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

struct RecordCase {
    const char *intent;
    FrameRecordX record;
    const char *text;
};

// Stands before the table that copies it, because objects in one source file are initialised in
// the order they are defined.
const FrameRecordX FULL_FD = [] {
    FrameRecordX record = recordOf(0x1F334455 | EXTENDED_ID_FLAG, 15,
                                   FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_ERROR_PASSIVE, {});
    // Length code 15 means 64 bytes. The values run from 0 to 63 * 4 = 252 (FC), so none wraps and
    // a byte out of place shows.
    for (uint8_t at = 0; at < 64; ++at)
        record.data[at] = uint8_t(at * 4);
    return record;
}();

// In the FD texts the digit after ## combines the flags: 4 for FD, 2 for the error state and 1 for
// the bit-rate switch, hence 5, 6 and 7. A classic length code above 8 still means 8 bytes and is
// added after an underscore, so 12 gives R8_C.
const RecordCase RECORD_CASES[] = {
    {"11-bit with data", recordOf(0x123, 2, 0, {0xAA, 0x55}), "123#AA55"},
    {"11-bit bits above the identifier are not shown", recordOf(0xFFF, 1, 0, {0x01}), "7FF#01"},
    {"no data", recordOf(0x000, 0, 0, {}), "000#"},
    {"29-bit, 8 bytes", recordOf(0x1F334455 | EXTENDED_ID_FLAG, 8, 0, BYTES),
     "1F334455#001A2B3C4D5E6FF0"},
    {"29-bit small id", recordOf(0x1 | EXTENDED_ID_FLAG, 0, 0, {}), "00000001#"},
    {"remote", recordOf(0x123, REMOTE_FLAG, 0, {}), "123#R"},
    {"remote with a length code", recordOf(0x123, REMOTE_FLAG | 5, 0, BYTES), "123#R5"},
    {"remote with a raw length code", recordOf(0x123, REMOTE_FLAG | 12, 0, {}), "123#R8_C"},
    {"8 bytes with a raw length code", recordOf(0x7FF, 15, 0, BYTES), "7FF#001A2B3C4D5E6FF0_F"},
    {"FD with the bit-rate switch",
     recordOf(0x123, 2, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH, {0xAA, 0xBB}),
     "123##5AABB"},
    {"FD 12 bytes, both flags",
     recordOf(0x123, 9,
              FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH | FRAMEX_FLAG_ERROR_PASSIVE,
              BYTES),
     "123##7001A2B3C4D5E6FF099AABBCC"},
    {"FD ignores a remote flag", recordOf(0x123, REMOTE_FLAG | 1, FRAMEX_FLAG_EXTENDED_LENGTH, {7}),
     "123##407"},
    {"FD 64 bytes, error state", FULL_FD,
     "1F334455##6"
     "0004080C1014181C2024282C3034383C4044484C5054585C6064686C7074787C"
     "8084888C9094989CA0A4A8ACB0B4B8BCC0C4C8CCD0D4D8DCE0E4E8ECF0F4F8FC"},
};

TEST(RecordText, EveryKindOfFrame) {
    for (const RecordCase &c : RECORD_CASES) {
        // Both ways are held against the fixed text, so an error they share is found too, which
        // comparing one with the other would miss.
        EXPECT_EQ(recordText(c.record), c.text) << c.intent;
        EXPECT_EQ(frameText(c.record), c.text) << c.intent << " (the frame's own text)";
    }
}

// Any record that is no event: identifiers with any flag bits, every length
// byte and flag combination, random data.
TEST(RecordText, SameAsTheFrameTextForAnyRecord) {
    // The fixed seed gives the same records in every run, so a failure can be repeated.
    std::mt19937 random(27);
    int compared = 0;
    for (int round = 0; round < 200000; ++round) {
        FrameRecordX record{};
        record.id = uint32_t(random());
        // The rounds alternate between three kinds of identifier: short ones with one bit to spare
        // above the standard mask, 29-bit ones with their flag set, and fully random ones left as
        // they are.
        if (round % 3 == 0)
            record.id &= STANDARD_ID_MASK | 0x800;
        else if (round % 3 == 1)
            record.id = (record.id & EXTENDED_ID_MASK) | EXTENDED_ID_FLAG;
        // Events are not frames and are left out here.
        if (QELVA_IS_EVENT_ID(record.id))
            continue;
        // Five random bits give 0 to 31, which takes in the length codes 0 to 15 and values beyond
        // them.
        record.len = uint8_t(random() & 0x1F);
        record.flags = uint8_t(random() & 0x7);
        for (uint8_t &byte : record.data)
            byte = uint8_t(random());
        ASSERT_EQ(recordText(record), frameText(record))
            << std::hex << record.id << " len " << int(record.len) << " flags "
            << int(record.flags);
        ++compared;
    }
    // Guards against a test that passes because nearly every record was skipped as an event.
    EXPECT_GT(compared, 150000);
}

TEST(LogTime, SameAsTheSecondsFormattedEachTime) {
    // The order matters, since one writer handles them all: neighbours share a second or cross
    // into the next, one goes back to an earlier second, and the small value after the largest
    // shows whether digits of the longer number are left behind.
    const uint64_t TIMES[] = {0,
                              999999,
                              1000000,
                              1703412345000000ull,
                              1703412345999999ull,
                              1703412346000000ull,
                              1703412346000001ull,
                              1703412345123456ull, // an earlier second again
                              99999999999999999ull,
                              UINT64_MAX,
                              5};
    LogTimeWriter writer;
    for (uint64_t timeUs : TIMES) {
        char written[32];
        std::string shown(written, writer.write(timeUs, written));
        char seconds[32];
        // The reference formats every time from scratch and keeps nothing between calls. The
        // writer's text also has the opening parenthesis, which is added here for the comparison,
        // but not the closing one.
        size_t length = formatSeconds(timeUs, seconds, LOG_SECOND_DIGITS);
        EXPECT_EQ(shown, "(" + std::string(seconds, length)) << timeUs;
    }
}

TEST(LogName, PaddedAndCutAsTheWholeLine) {
    const struct {
        const char *name;
        // The widths cover no padding, padding by two, a width shorter than the name, one far
        // wider than it, and a long name without a width.
        size_t width;
    } NAMES[] = {{"qelva0", 0},
                 {"qelva0", 8},
                 {"qelva12", 3},
                 {"a", 40},
                 {"a-name-of-forty-characters-0123456789abc", 0}};
    qelva::kit::Frame frame{};
    ASSERT_EQ(parseCanFrame("123#11", frame), nullptr);
    for (const auto &n : NAMES) {
        char line[MAX_LOG_LINE];
        size_t length = formatLogLine(5000000, n.name, frame, line, n.width);
        char name[MAX_LOG_NAME];
        size_t nameLength = formatLogName(n.name, n.width, name);
        std::string expected(line, length);
        // Puts the line together from its parts: 5000000 microseconds are 0000000005.000000, and
        // the name part has to supply everything between the time and the frame, including the
        // closing parenthesis.
        EXPECT_EQ("(0000000005.000000" + std::string(name, nameLength) + "123#11\n", expected)
            << n.name << " in " << n.width;
    }
}

// Also closes the file, so the caller must have flushed its output before and cannot use the file
// afterwards.
std::string contentsOf(std::FILE *file) {
    std::rewind(file);
    std::string text;
    char chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

// Records of every kind, enough for more than one block of a log file.
std::vector<FrameRecordX> manyRecords(size_t count) {
    std::vector<FrameRecordX> records;
    std::mt19937 random(5);
    uint64_t timeUs = 1703412345990000ull;
    for (size_t index = 0; index < count; ++index) {
        // Goes round the table, so every kind of frame turns up in each stretch of the log.
        FrameRecordX record = RECORD_CASES[index % std::size(RECORD_CASES)].record;
        // Makes neighbouring rounds of the same case differ, so a record that is lost or repeated
        // changes the text; the value wraps after 256 records.
        record.data[0] = uint8_t(index);
        // The time starts 10 ms before a full second and grows by 0 to 2.999 ms a record, so the
        // first change of second comes early. It never goes backwards.
        timeUs += random() % 3000; // seconds go by now and then
        record.timestampLow = uint32_t(timeUs);
        record.timestampHigh = uint32_t(timeUs >> 32);
        records.push_back(record);
    }
    return records;
}

struct Written {
    std::string log;
    std::string screen;
};

// The records through writeRecords (in batches of `batch`) or as frames
// taken one by one through write().
Written writtenOf(DumpFormat format, const std::vector<FrameRecordX> &records, bool straight,
                  size_t batch = 1000) {
    std::FILE *screen = qelva::test::scratchFile();
    std::FILE *log = qelva::test::scratchFile();
    // The ASSERT macros of GoogleTest only work in functions returning void, so a failure is noted
    // here and the function leaves by hand.
    EXPECT_TRUE(screen != nullptr && log != nullptr);
    if (screen == nullptr || log == nullptr)
        return {};
    DumpOutput output(screen, log, format);
    bool open = true;
    // Ends early once the output reports that it takes no more, as it does at the frame limit.
    for (size_t at = 0; at < records.size() && open; at += batch) {
        size_t count = std::min(batch, records.size() - at);
        if (straight) {
            open = output.writeRecords("qelva3", records.data() + at, count);
        } else {
            // The same records with the same batch bounds, so the two ways differ only in the call
            // that writes them.
            std::vector<TakenFrame> frames;
            for (size_t index = at; index < at + count; ++index)
                frames.push_back(
                    {qelva::kit::receivedFrameOf(records[index]), timestampOf(records[index]), {}});
            open = output.write("qelva3", frames.data(), frames.size());
        }
    }
    // What the output still holds must reach the files before they are read back and closed.
    output.flush();
    return {contentsOf(log), contentsOf(screen)};
}

// The lines with each timestamp made relative to the first line's (each
// output maps the records' clock onto the wall clock when it starts).
std::string relativeLines(const std::string &text) {
    std::stringstream in(text);
    std::string line;
    std::string out;
    uint64_t first = UINT64_MAX;
    while (std::getline(in, line)) {
        size_t close = line.find(')');
        // Lines without a time in front are compared as they are.
        if (line.empty() || line[0] != '(' || close == std::string::npos) {
            out += line + "\n";
            continue;
        }
        std::string stamp = line.substr(1, close - 1);
        // Brings both precisions to nanoseconds: a fraction of six digits, 990000, becomes
        // 990000000 with the added zeros, while one of nine digits is cut back to nine and keeps
        // its value.
        uint64_t value = std::stoull(stamp.substr(0, stamp.find('.'))) * 1000000000ull +
                         std::stoull((stamp.substr(stamp.find('.') + 1) + "000").substr(0, 9));
        if (first == UINT64_MAX)
            first = value;
        // The length of the time is kept beside the difference, since the scaling would otherwise
        // hide a wrong number of digits: 17 characters with microseconds, 20 with nanoseconds, for
        // seconds of ten digits.
        out += std::to_string(value - first) + "|" + std::to_string(stamp.size()) +
               line.substr(close) + "\n";
    }
    return out;
}

TEST(DumpOutputRecords, SameLinesAsTheFramesTakenOneByOne) {
    const struct {
        const char *intent;
        bool nanoseconds;
        bool extraInfo;
        size_t nameWidth;
        bool screenLog; // -L: log lines on the screen too
        Silence silence;
    } OPTIONS[] = {
        {"a log file", false, false, 0, false, Silence::SILENT},
        {"-N", true, false, 0, false, Silence::SILENT},
        {"-x", false, true, 0, false, Silence::SILENT},
        {"-N -x, padded names", true, true, 9, false, Silence::SILENT},
        {"-L on the screen as well", false, false, 7, true, Silence::OFF},
        {"candump's lines on the screen as well", false, true, 0, false, Silence::OFF},
        {"the turning bar", false, false, 0, false, Silence::ANIMATION},
    };
    // Some 2 MB of log: the log file takes more than one block (1 MB).
    std::vector<FrameRecordX> records = manyRecords(40000);
    for (const auto &o : OPTIONS) {
        DumpFormat format;
        format.nanoseconds = o.nanoseconds;
        format.extraInfo = o.extraInfo;
        format.nameWidth = o.nameWidth;
        format.log = o.screenLog;
        format.silence = o.silence;
        Written straight = writtenOf(format, records, true);
        Written taken = writtenOf(format, records, false);
        // 3 << 19 is 1572864 bytes, one and a half blocks of 1 MB, so every variant is sure to
        // cross a block boundary.
        EXPECT_GT(straight.log.size(), size_t(3) << 19) << o.intent;
        EXPECT_EQ(std::count(straight.log.begin(), straight.log.end(), '\n'), 40000) << o.intent;
        // Compared inside EXPECT_TRUE, so a failure names the option and does not print megabytes
        // of log.
        EXPECT_TRUE(relativeLines(straight.log) == relativeLines(taken.log)) << o.intent;
        EXPECT_TRUE(relativeLines(straight.screen) == relativeLines(taken.screen)) << o.intent;
        // The screen must stay empty when silent and only then; the turning bar writes to it as
        // well.
        EXPECT_EQ(straight.screen.empty(), o.silence == Silence::SILENT) << o.intent;
    }
}

TEST(DumpOutputRecords, StopsAtTheFrameLimit) {
    std::vector<FrameRecordX> records = manyRecords(25);
    DumpFormat format;
    format.silence = Silence::SILENT;
    format.limit = 12;
    // With batches of 10 the limit of 12 falls inside the second one, of which only two records
    // may be written. The third batch is not handed over.
    Written written = writtenOf(format, records, true, 10);
    EXPECT_EQ(std::count(written.log.begin(), written.log.end(), '\n'), 12);
    std::FILE *log = qelva::test::scratchFile();
    ASSERT_NE(log, nullptr);
    DumpOutput output(nullptr, log, format);
    // Eleven records stay one below the limit, so the output still asks for more.
    EXPECT_TRUE(output.writeRecords("qelva0", records.data(), 11));
    EXPECT_FALSE(output.writeRecords("qelva0", records.data(), 1)); // the twelfth: the limit
    // Once the limit is reached nothing more is written: the count stays at 12, and so do the
    // lines in the file.
    EXPECT_FALSE(output.writeRecords("qelva0", records.data(), 5));
    EXPECT_EQ(output.written(), 12u);
    EXPECT_TRUE(output.limitReached());
    output.flush();
    std::string text = contentsOf(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

} // namespace

} // namespace qelva::test
