// The frame grammar and candump's filters against the verdicts of
// can-utils itself (tests/data/*.tsv, made by its own parser and filters):
// every row must give the same verdict here.
#include "../scratch_file.h"
#include "can_frame.h"
#include "dump_output.h"
#include "error_frame.h"
#include "net_selector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qelva::test {

using namespace qelva::tool;

namespace {

using Row = std::vector<std::string>;

// Splits a tab-separated table into rows of text cells. Blank lines and lines starting with # are
// skipped before the header is looked for, so comments may stand above the column names. Columns
// are not counted here, so callers check row.size() before they index.
std::vector<Row> readTable(const char *name) {
    std::ifstream in(std::string(QELVA_TEST_DATA) + "/" + name);
    // A function that returns a value cannot use gtest's ASSERT macros, so a file that does not
    // open is recorded as a failure and the result is an empty table.
    EXPECT_TRUE(in.good()) << name;
    std::vector<Row> rows;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (header) { // the column names
            header = false;
            continue;
        }
        Row row;
        std::stringstream fields(line);
        std::string field;
        // An empty cell between two tabs is kept, but one after the last tab yields no field, so
        // "a\t\tb" gives three cells and "a\t" one. A last column without a value therefore needs
        // a mark such as "-".
        while (std::getline(fields, field, '\t'))
            row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

// Two upper-case digits a byte without separators, so 0A FF becomes "0AFF". No bytes become "-",
// the mark the tables use for an absent value.
std::string hexOf(const uint8_t *bytes, size_t count) {
    if (count == 0)
        return "-";
    std::string text;
    char pair[3];
    for (size_t index = 0; index < count; ++index) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[index]);
        text += pair;
    }
    return text;
}

// Reads upper-case digits: 'C' gives 67 - 65 + 10 = 12. Any other character, the terminating zero
// included, counts as 0, which the caller takes as no flag set.
int hexValueOf(char c) {
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 0;
}

// The format decides the padding: 0x123 is "123" by default and "00000123" with "%08X", the form
// of the table's identifier column.
std::string hex(unsigned value, const char *format = "%X") {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

TEST(FrameGrammarTable, EveryVerdictIsCansends) {
    std::vector<Row> rows = readTable("frame_grammar.tsv");
    // Without a minimum, a missing or cut table would let the loop run over few or no rows and the
    // test would pass having compared nothing.
    ASSERT_GT(rows.size(), 60u);
    for (const Row &row : rows) {
        ASSERT_EQ(row.size(), 7u) << row[0];
        const std::string &text = row[0];
        SocketCanText parsed;
        // Both parsers return null for accepted text and a reason otherwise. The first exposes the
        // fields the table lists, the second builds the tool's own frame, and they must agree with
        // the table on what is refused.
        const char *why = parseSocketCanText(text.data(), text.size(), parsed);
        qelva::kit::Frame frame;
        const char *frameWhy = parseCanFrame(text.data(), text.size(), frame, FrameSource::COMMAND);
        if (row[1] == "refused") {
            EXPECT_NE(why, nullptr) << text;
            EXPECT_NE(frameWhy, nullptr) << text;
            continue;
        }
        ASSERT_EQ(why, nullptr) << text << ": " << why;
        ASSERT_EQ(frameWhy, nullptr) << text << ": " << frameWhy;
        EXPECT_EQ(parsed.fd ? "fd" : "classic", row[1]) << text;
        EXPECT_EQ(hex(parsed.canId, "%08X"), row[2]) << text;
        EXPECT_EQ(std::to_string(parsed.length), row[3]) << text;
        EXPECT_EQ(parsed.rawCode ? hex(parsed.rawCode) : "-", row[4]) << text;
        EXPECT_EQ(parsed.fd ? hex(parsed.flags) : "-", row[5]) << text;
        // The remote flag counts only in a classic frame without the error flag. Such a frame has
        // no data bytes whatever its length says, so the data column must hold "-".
        bool remote = !parsed.fd && (parsed.canId & SOCKETCAN_RTR_FLAG) &&
                      !(parsed.canId & SOCKETCAN_ERR_FLAG);
        EXPECT_EQ(remote ? "-" : hexOf(parsed.data, parsed.length), row[6]) << text;
        // The frame the tool sends is the one cansend sends.
        if (!isErrorFrame(frame)) {
            // The extended flag serves twice: it picks the mask and is put back into the result.
            // Without it 00000923 is cut to its low 11 bits, 00000123, while 80000923 keeps all
            // its identifier bits and the flag.
            uint32_t eff = parsed.canId & SOCKETCAN_EFF_FLAG;
            uint32_t sent = (parsed.canId & (eff ? EXTENDED_ID_MASK : STANDARD_ID_MASK)) | eff |
                            (remote ? SOCKETCAN_RTR_FLAG : 0);
            EXPECT_EQ(socketCanIdOf(frame), sent) << text;
            EXPECT_EQ(qelva::kit::isRemote(frame), remote) << text;
        }
    }
}

// What the real cansend sent for each text, as candump showed it: the tool
// takes the same texts and sends the same frames. Error frames go out here
// as the events they stand for, and an FD flags digit with bit 3 (no flag
// of the records) is not carried.
TEST(FrameGrammarTable, TheToolSendsWhatCansendSent) {
    std::vector<Row> rows = readTable("cansend_sent.tsv");
    ASSERT_GT(rows.size(), 60u);
    for (const Row &row : rows) {
        ASSERT_EQ(row.size(), 3u) << row[0];
        qelva::kit::Frame frame;
        const char *why = parseCanFrame(row[0].data(), row[0].size(), frame, FrameSource::COMMAND);
        EXPECT_EQ(why == nullptr, row[1] == "sent") << row[0];
        // There is nothing to compare when the text was refused, when the table shows no frame for
        // it, or when it is an error frame.
        if (why != nullptr || row[2] == "-" || isErrorFrame(frame))
            continue;
        // The flags digit comes right after the two hash signs. In "123##8AA" they are found at 3,
        // so the digit is at 5; 8 has bit 3 set and the row is skipped, while a 3 there would be
        // compared.
        size_t flags = row[2].find("##");
        if (flags != std::string::npos && (hexValueOf(row[2][flags + 2]) & 8) != 0)
            continue;
        char text[MAX_FRAME_TEXT];
        // The returned value bounds the copy, so the string does not depend on a terminator in the
        // buffer.
        std::string sent(text, formatCanFrame(frame, text));
        size_t raw = sent.find('_'); // Debian's cansend drops a raw length code
        if (raw != std::string::npos)
            sent.erase(raw);
        EXPECT_EQ(sent, row[2]) << row[0];
    }
}

// In SocketCAN identifiers 80000000 marks an extended frame, 40000000 a remote one and 20000000 an
// error frame. The cases cover these bits alone and combined, and 1FFFFFFF as the largest
// identifier with none of them. They are read as LOG, which takes some 4xxxxxxx values as events.
TEST(FrameGrammarTable, LogsRefuseIdentifiersThatAreNeitherFramesNorEvents) {
    struct Case {
        const char *text;
        bool read;
        bool event;
        bool errorFrame;
    } const CASES[] = {
        {"40000002#0083000000000000", true, true, false}, // qelva's older logs
        {"400000FF#", true, true, false},
        {"40001001#00", false, false, false}, // cansend: a remote frame
        {"80000123#11", false, false, false},
        {"C0000123#", false, false, false},
        {"20000088#0000840300000800", true, false, true},
        {"3FFFFFFF#", true, false, true},
        {"60000004#0000000000000000", false, false, false},
        {"1FFFFFFF#", true, false, false},
    };
    for (const Case &c : CASES) {
        qelva::kit::Frame frame;
        const char *why =
            parseCanFrame(c.text, std::char_traits<char>::length(c.text), frame, FrameSource::LOG);
        EXPECT_EQ(why == nullptr, c.read) << c.text;
        if (why != nullptr)
            continue;
        EXPECT_EQ(isEvent(frame), c.event) << c.text;
        EXPECT_EQ(isErrorFrame(frame), c.errorFrame) << c.text;
    }
}

TEST(FilterTable, EveryVerdictIsCandumps) {
    std::vector<Row> rows = readTable("filter_verdicts.tsv");
    ASSERT_GT(rows.size(), 200u);
    for (const Row &row : rows) {
        ASSERT_EQ(row.size(), 3u) << row[0];
        // The table holds the filter alone, while a selector starts with a net, so a filter
        // 123:7FF is parsed as "qelva0,123:7FF".
        std::string net = "qelva0," + row[0];
        NetSelector selector;
        const char *why = parseNetSelector(net.c_str(), true, false, selector);
        if (row[2] == "refused") {
            EXPECT_NE(why, nullptr) << row[0];
            continue;
        }
        ASSERT_EQ(why, nullptr) << row[0] << ": " << why;
        qelva::kit::Frame frame;
        ASSERT_EQ(parseCanFrame(row[1].data(), row[1].size(), frame, FrameSource::LOG), nullptr)
            << row[1];
        bool passed = false;
        // Error frames are judged by another path than data frames: the identifier and eight data
        // bytes are turned into event records, and the selector is asked about the event.
        if (isErrorFrame(frame)) {
            ErrorFrame error;
            error.canId = frame.id;
            std::memcpy(error.data, frame.data, 8);
            FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
            // Exactly one event is required because the verdict is taken from events[0] alone; a
            // row whose error frame stood for several would leave the others unchecked.
            ASSERT_EQ(eventsOfErrorFrame(error, events), 1u) << row[1];
            passed = admitsEvent(selector, events[0], false);
        } else {
            passed = admitsFrame(selector, frame);
        }
        EXPECT_EQ(passed ? "pass" : "drop", row[2]) << row[0] << " with " << row[1];
    }
}

// A table cell cannot hold a real newline or tab, since readTable splits on both, so the expected
// screens spell them \n and \t. A backslash before anything else, or at the very end, is kept as
// it stands.
std::string unescaped(const std::string &text) {
    std::string plain;
    for (size_t index = 0; index < text.size(); ++index) {
        char next = index + 1 < text.size() ? text[index + 1] : '\0';
        if (text[index] == '\\' && (next == 'n' || next == 't')) {
            plain += next == 'n' ? '\n' : '\t';
            // Steps over the letter of the pair, which would otherwise be copied after the
            // character it stood for.
            ++index;
        } else {
            plain += text[index];
        }
    }
    return plain;
}

// Turns candump options separated by blanks into a DumpFormat; an empty text leaves the defaults.
// An unknown word fails the test but does not stop the parsing, so a new option in the table
// cannot be passed over silently.
DumpFormat formatOf(const std::string &options) {
    DumpFormat format;
    std::stringstream words(options);
    std::string word;
    while (words >> word) {
        if (word == "-e")
            format.view.errorText = true;
        else if (word == "-a")
            format.view.ascii = true;
        else if (word == "-i")
            format.view.binary = true;
        else if (word == "-S")
            format.view.swap = true;
        else if (word == "-x")
            format.extraInfo = true;
        else if (word == "-L")
            format.log = true;
        else
            ADD_FAILURE() << "no such option in the table: " << word;
    }
    return format;
}

// The lines a dump writes for the frames, on an interface named vcan0.
std::string dumpScreenOf(const DumpFormat &format, const std::string &frames) {
    std::FILE *screen = qelva::test::scratchFile();
    EXPECT_NE(screen, nullptr) << "no scratch file";
    if (screen == nullptr)
        return "";
    DumpOutput output(screen, nullptr, format);
    std::stringstream words(frames);
    std::string text;
    uint64_t timeUs = 1000000;
    while (words >> text) {
        // The clock moves on inside the initializer, so the first frame is stamped 1001000 and the
        // next 1002000 microseconds.
        TakenFrame taken{qelva::kit::Frame{}, timeUs += 1000, {}};
        EXPECT_EQ(parseCanFrame(text.data(), text.size(), taken.frame, FrameSource::COMMAND),
                  nullptr)
            << text;
        output.write("vcan0", &taken, 1);
    }
    // Flushing comes before the rewind so that lines still held by the output reach the stream,
    // and the rewind must come before the reads, as a C stream may not go from writing to reading
    // without repositioning.
    output.flush();
    std::rewind(screen);
    std::string shown;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, screen)) > 0;)
        shown.append(chunk, got);
    std::fclose(screen);
    return shown;
}

// Cuts a leading "(time) " from log lines, so "(1.001000) vcan0 123#11" becomes "vcan0 123#11".
// Lines without it pass unchanged, and each ends in a newline even if the last one had none.
std::string withoutTimestamps(const std::string &lines) {
    std::string plain;
    std::stringstream in(lines);
    std::string line;
    while (std::getline(in, line))
        plain += (line.rfind("(", 0) == 0 ? line.substr(line.find(") ") + 2) : line) + "\n";
    return plain;
}

TEST(CandumpScreenTable, EveryLineIsCandumps) {
    std::vector<Row> rows = readTable("candump_screen.tsv");
    ASSERT_GT(rows.size(), 10u);
    for (const Row &row : rows) {
        ASSERT_EQ(row.size(), 3u) << row[0];
        // A "-" in the options column means none; handed on as it is, formatOf would report it as
        // an unknown option.
        DumpFormat format = formatOf(row[0] == "-" ? "" : row[0]);
        // The width of "vcan0", the name dumpScreenOf writes.
        format.nameWidth = 5;
        // Both marks are five characters long, so the columns stay aligned, and the replacement
        // does not contain the searched text, so the loop below ends.
        std::string expected = unescaped(row[2]);
        // The kernel marks frames sent from its own machine; a dump's come in.
        for (size_t at; (at = expected.find("  TX ")) != std::string::npos;)
            expected.replace(at, 5, "  RX ");
        std::string shown = dumpScreenOf(format, row[1]);
        if (format.log)
            shown = withoutTimestamps(shown);
        EXPECT_EQ(shown, expected) << row[0] << " " << row[1];
    }
}

} // namespace

namespace {

// -t z and -t d as candump writes them: seconds in three digits at least.
TEST(CandumpScreen, ZeroAndDeltaTimestamps) {
    for (TimeMode mode : {TimeMode::ZERO, TimeMode::DELTA}) {
        DumpFormat format;
        format.time = mode;
        std::FILE *screen = qelva::test::scratchFile();
        ASSERT_NE(screen, nullptr);
        DumpOutput output(screen, nullptr, format);
        // The first frame gives zero in both modes. The third is 1001.500001 s after the first but
        // 1000.000001 s after the second, which tells the modes apart and shows the seconds
        // growing past three digits.
        for (uint64_t timeUs : {5000000ull, 6500000ull, 1006500001ull}) {
            TakenFrame taken{qelva::kit::Frame{}, timeUs, {}};
            ASSERT_EQ(parseCanFrame("123#11", taken.frame), nullptr);
            output.write("qelva0", &taken, 1);
        }
        output.flush();
        std::rewind(screen);
        std::string shown;
        // The character is kept as an int so that EOF stays distinct from every byte value.
        for (int c; (c = std::fgetc(screen)) != EOF;)
            shown += char(c);
        std::fclose(screen);
        const char *expected =
            mode == TimeMode::ZERO
                ? " (000.000000)  qelva0  123   [1]  11\n (001.500000)  qelva0  123   [1]  11\n"
                  " (1001.500001)  qelva0  123   [1]  11\n"
                : " (000.000000)  qelva0  123   [1]  11\n (001.500000)  qelva0  123   [1]  11\n"
                  " (1000.000001)  qelva0  123   [1]  11\n";
        EXPECT_EQ(shown, expected);
    }
}

} // namespace

} // namespace qelva::test
