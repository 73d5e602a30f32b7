/*
 * Passes whole command lines to runTool and checks the exit status, standard output and error text
 * that come back. Three tables drive most of it: one holds complete outputs, one holds fragments
 * that must occur in longer outputs, and one holds bad input with the single error line expected
 * for it. Status 0 means success, 1 that an event was refused while being decoded, and 2 that the
 * command line itself was wrong. The last test changes the COLUMNS variable of the process to
 * check how the frame picture wraps, so it has to remove it again for the others.
 */
#include "../tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// One command line and everything it prints. The comparison is exact, so a change in column width,
// spacing or the final newline fails the case.
struct OutputCase {
    const char *intent;
    std::vector<std::string> arguments;
    // 1 where the tool reports a refusal for at least one event, even if other events on the same
    // line were decoded.
    int status;
    std::string output; // the whole output
};

// Options act on the events after them, and state carries over from event to event. Data is
// little-endian: 20A10700 is 0x0007A120, or 500000. In the bus load case the ticks go from 1000000
// to 2000000 at 1000000 Hz, one second, and 90D00300 is 250000 bits, so at 1000000 bit/s the load
// is 25%. The next event repeats the same tick and gets the error text. In the picture, 123#AA55
// has 60 bits plus 2 stuff bits, and 62 bits at 500000 bit/s last 124 us. The decimal code
// -536870911 is 0xE0000001 read as a signed 32-bit number.
const OutputCase OUTPUT_CASES[] = {
    {"codes in hex and decimal",
     {"error", "0xE0000001", "87", "0xE0000003"},
     0,
     "0xE0000001  QELVA_RX_TIMEOUT              Receive operation timed out\n"
     "0x00000057  QELVA_INVALID_PARAMETER       Parameter is invalid\n"
     "0xE0000003  QELVA_UNKNOWN 0xE0000003      Unknown error 0xE0000003\n"},
    {"codes as JSON",
     {"error", "--json", "0", "6"},
     0,
     "[{\"code\":0,\"hex\":\"0x00000000\",\"name\":\"QELVA_SUCCESS\",\"description\":\"No "
     "error\"},{\"code\":6,\"hex\":\"0x00000006\",\"name\":\"QELVA_INVALID_HANDLE\","
     "\"description\":\"Handle is invalid\"}]\n"},
    {"bit-rate event",
     {"event", "40000001#0200004020A10700"},
     0,
     "Baudrate 0x40000002 (500000 baud) LOM\n"},
    {"bus load carried between events",
     {"event", "--ts-freq", "1000000", "--baudrate", "1000000", "--ts", "1000000", "40000003#00",
      "--ts", "2000000", "40000003#90D0030000000000", "--ts", "2000000",
      "40000003#A0D0030000000000"},
     0,
     "First Busload event\nBusload 25%\nBusload-Error! ts_last>=ts\n"},
    {"the bit-rate event sets the bus rate",
     {"event", "--ts-freq", "1000", "40000001#0200000020A10700", "--ts", "1000", "40000003#",
      "--ts", "2000", "40000003#20A1070000000000"},
     0,
     "Baudrate 0x00000002 (500000 baud)\nFirst Busload event\nBusload 100%\n"},
    {"library refusal shows its name",
     {"event", "40000003#00"},
     1,
     "Invalid timestamp  [QELVA_INVALID_PARAMETER]\n"},
    {"controller type option",
     {"event", "40000002#0083", "--controller-type", "1", "40000002#0083", "--controller-type", "6",
      "40000002#00C8FF01"},
     1,
     "Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:0\n"
     "Unsupported controller type  [QELVA_INVALID_PARAMETER]\n"
     "Other Error (Tx) @ CRC Sequence, ErrorCnt Rx:255 Tx:1\n"},
    {"not an event", {"event", "123#00"}, 1, "Not an event id  [QELVA_NOT_SUPPORTED]\n"},
    {"picture of a standard frame",
     {"frame", "123#AA55"},
     0,
     "SOF ID          RTR IDE r0 DLC   D0       D1       CRC              DEL ACK DEL EOF\n"
     "0   00100100011 0   0   0  00110 10101010 01010101 1000001010011001 1   1   1   1111111\n"
     "                             ^                           ^\n"
     "\n"
     "frame     123#AA55: 11-bit identifier 0x123, data, length code 2\n"
     "error     none\n"
     "crc       0x4099\n"
     "bits      62, 2 of them stuff bits (marked ^)\n"
     "duration  124.000 us at 500000 bit/s\n"},
    {"remote frame without stuff bits, at 1 Mbit/s",
     {"frame", "--bitrate", "1000000", "123#R2"},
     0,
     "SOF ID          RTR IDE r0 DLC  CRC             DEL ACK DEL EOF\n"
     "0   00100100011 1   0   0  0010 101010100110110 1   1   1   1111111\n"
     "\n"
     "frame     123#R2: 11-bit identifier 0x123, remote, length code 2\n"
     "error     none\n"
     "crc       0x5536\n"
     "bits      44, 0 of them stuff bits (marked ^)\n"
     "duration  44.000 us at 1000000 bit/s\n"},
    {"a negative code as printf(\"%d\") shows it, and names",
     {"error", "-536870911", "QELVA_MESSAGE_LOST", "rx_timeout", "-2147483648"},
     0,
     "0xE0000001  QELVA_RX_TIMEOUT              Receive operation timed out\n"
     "0xE000000E  QELVA_MESSAGE_LOST            CAN messages lost because of FIFO overrun\n"
     "0xE0000001  QELVA_RX_TIMEOUT              Receive operation timed out\n"
     "0x80000000  QELVA_UNKNOWN 0x80000000      Unknown error 0x80000000\n"},
    {"'--' ends the options",
     {"error", "--", "87"},
     0,
     "0x00000057  QELVA_INVALID_PARAMETER       Parameter is invalid\n"},
    {"version", {"--version"}, 0, "qelva 5.0.9\n"},
};

TEST(QelvaTool, Outputs) {
    // The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it; the
    // intent names the row.
    for (const OutputCase &c : OUTPUT_CASES) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.intent << "\n" << run.err;
        EXPECT_EQ(run.out, c.output) << c.intent;
        // Refusals such as "Invalid timestamp" belong to standard output, among the decoded
        // events, so the error stream stays empty even for rows with status 1.
        EXPECT_EQ(run.err, "") << c.intent;
    }
}

// For outputs too long to spell out, or whose remaining text may change freely, like the help
// pages. There is no status field because each row must succeed.
struct PartCase {
    const char *intent;
    std::vector<std::string> arguments;
    // Each part is searched for separately, so their order in the output is not checked.
    std::vector<std::string> parts;
};

// Positions in the JSON count from 0 and include stuff bits. For 123#AA55 bits 12 to 16 are five
// zeros, so a stuff bit 1 follows at 17, inside the length code: 0010 becomes 00110, five
// characters from 15 on, and the data starts at 20. A null marks a field the frame lacks. CRC
// 16537 is the 0x4099 of the picture. The remote frame has 44 bits, or 60 when its two data bytes
// are kept. Selector 67 is 64 for the form error plus segment 3, and the inverted first bit makes
// the bit string start with 1.
const PartCase PART_CASES[] = {
    {"frame as JSON",
     {"frame", "--json", "123#AA55"},
     {"\"bitCount\":62", "\"crc\":16537", "\"stuffBits\":[17,42]",
      "\"fieldPos\":[1,null,12,13,15,20,28,null,null,null,null,null,null,36,52,53,55,62]",
      "\"bits\":\"00010010001100000110101010100101010110000010100110011111111111\"",
      "{\"name\":\"DLC\",\"start\":15,\"bits\":\"00110\",\"stuff\":[17]}"}},
    {"remote frame with its data",
     {"frame", "--remote", "--remote-data", "--json", "123#AA55"},
     {"\"bitCount\":60", "\"remote\":true"}},
    {"remote frame keeps its data out",
     {"frame", "--remote", "--json", "123#AA55"},
     {"\"bitCount\":44", "\"fieldPos\":[1,null,12,13,15,19,null"}},
    {"length code F", {"frame", "--json", "001#1122334455667788_F"}, {"\"dlc\":15", "\"D7\""}},
    {"29-bit frame",
     {"frame", "01ABCDEF#0001020304050607"},
     {"ID28-18", "ID17-0", "SRR", "r1", "crc       0x7267", "bits      140,",
      "29-bit identifier 0x01ABCDEF"}},
    {"injected stuff error",
     {"frame", "--error", "stuff", "--segment", "crc-sequence", "12345678#0001020304050607"},
     {"error     stuff: first stuff bit from CRC Sequence on left out", "bits      139,"}},
    {"corrupt CRC", {"frame", "--error", "crc", "123#AA55"}, {"crc       0x71CA", "bits      61,"}},
    {"segment by code",
     {"frame", "--error=form", "--segment=3", "--json", "000#"},
     {"\"selector\":67", "\"bits\":\"1"}},
    {"colour on request",
     {"frame", "--color", "always", "123#AA55"},
     {"\x1b[1;33m1\x1b[0m", "(highlighted)"}},
    {"top-level help", {"--help"}, {"usage: qelva COMMAND", "error ", "event ", "frame "}},
    {"error help", {"error", "--help"}, {"usage: qelva error [options] CODE...", "--json"}},
    {"event help", {"event", "--help"}, {"usage: qelva event", "--ts-freq HZ", "--baudrate"}},
    {"frame help", {"frame", "--help"}, {"usage: qelva frame", "--segment NAME", "crc-sequence"}},
    {"help of a command by -h", {"error", "-h"}, {"usage: qelva error", "examples:"}},
    {"help of a command by 'help'", {"help", "dump"}, {"usage: qelva dump", "-t MODE", "-L"}},
    {"every code listed", {"error", "--list"}, {"QELVA_SUCCESS", "QELVA_NO_LIN_CAPABILITY"}},
    {"the JSON of an injected error names it",
     {"frame", "--json", "--error", "stuff", "--segment", "crc-sequence",
      "12345678#0001020304050607"},
     {"\"error\":{\"type\":\"stuff\",\"segment\":\"crc-sequence\",\"text\":\"stuff: first stuff "
      "bit "
      "from CRC Sequence on left out\"}"}},
    {"an error on the SRR bit of a 29-bit frame",
     {"frame", "--error", "form", "--segment", "srr", "12345678#11"},
     {"error     form: first bit of SRTR Bit inverted"}},
    {"short options cluster", {"frame", "-j", "123#AA55"}, {"\"bitCount\":62"}},
    {"send help", {"send", "--help"}, {"123##1AABB", "examples:"}},
    {"gen help", {"gen", "--help"}, {"-g MS", "-I ID", "-x"}},
    {"replay help", {"replay", "--help"}, {"-I FILE", "qelva1=qelva0", "--numbered"}},
    {"busload help", {"busload", "--help"}, {"--bitrate BITRATE", "-b", "-i", "stuff"}},
    {"status help", {"status", "--help"}, {"--json"}},
    {"inject help", {"inject", "--help"}, {"bus-off", "--segment NAME"}},
};

TEST(QelvaTool, OutputParts) {
    for (const PartCase &c : PART_CASES) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 0) << c.intent << "\n" << run.err;
        // On a failure the message carries both the part and the complete output, since the row
        // does not store what the output should have been.
        for (const std::string &part : c.parts)
            EXPECT_TRUE(contains(run.out, part)) << c.intent << ": no '" << part << "' in\n"
                                                 << run.out;
    }
}

// A rejected command line. The row needs no intent text because the message identifies it in a
// failure report.
struct BadCase {
    std::vector<std::string> arguments;
    // Without the newline, which the test adds. The prefix is "qelva:" as long as no command is
    // recognised, and the command's name follows once one is.
    std::string message; // the whole line
};

// Many rows sit just past a limit: 0x100000000 and 4294967296 do not fit 32 unsigned bits,
// -2147483649 is one below the lowest code accepted in the table of outputs, 256 is one above a
// byte or the last net, and 65 is one above the longest FD payload. The 127 digits for send fail
// because an odd count cannot form pairs. In "dump -f qelva0" the option takes the net as its file
// name, so no net is left, and the message says so. The link row fills ten words of settings after
// the net, so "type" is the one too many.
const BadCase BAD_CASES[] = {
    {{}, "qelva: no command given (see --help)"},
    {{"teleport", "123#00"}, "qelva: unknown command 'teleport' (see --help)"},
    {{"error"}, "qelva error: no code given (see --help)"},
    {{"error", "0xZZ"}, "qelva error: bad code '0xZZ': not a hexadecimal number"},
    {{"error", "12a"}, "qelva error: bad code '12a': not a number"},
    {{"error", "0x100000000"}, "qelva error: bad code '0x100000000': out of range"},
    {{"error", "--yaml", "0"}, "qelva error: unknown option '--yaml' (see --help)"},
    {{"event"}, "qelva event: no event given (see --help)"},
    {{"event", "40000001"}, "qelva event: bad event '40000001': expected '#' after the identifier"},
    {{"event", "400000011#00"},
     "qelva event: bad event '400000011#00': the identifier has more than 8 hex digits"},
    {{"event", "40000001#001"},
     "qelva event: bad event '40000001#001': data must be pairs of hex digits"},
    {{"event", "40000001#00_9"},
     "qelva event: bad event '40000001#00_9': an event takes no length code"},
    {{"event", "--ts"}, "qelva event: option --ts needs a value TICKS"},
    {{"event", "--ts", "soon", "40000003#00"},
     "qelva event: bad value 'soon' for --ts: not a number"},
    {{"event", "--controller-type", "256", "40000002#00"},
     "qelva event: bad value '256' for --controller-type: out of range"},
    {{"event", "--json=yes", "40000002#00"}, "qelva event: option --json takes no value"},
    {{"frame"}, "qelva frame: no frame given (see --help)"},
    {{"frame", "1234#00"},
     "qelva frame: bad frame '1234#00': the identifier needs 3 hex digits "
     "(11-bit) or 8 (29-bit), then '#'"},
    {{"frame", "20000000#00"},
     "qelva frame: bad frame '20000000#00': an error frame (8 digits "
     "with bit 29, 20000000) has no bit image: give a frame"},
    {{"frame", "123#11..22"},
     "qelva frame: bad frame '123#11..22': data must be pairs of hex digits"},
    {{"frame", "123#00", "456#00"}, "qelva frame: bad frame '456#00': only one frame at a time"},
    {{"frame", "--error", "form", "123#00"},
     "qelva frame: --error form and --error stuff need --segment"},
    {{"frame", "--error", "loud", "123#00"},
     "qelva frame: bad value 'loud' for --error: expected none, form, stuff or crc"},
    {{"frame", "--segment", "ack", "123#00"},
     "qelva frame: bad value 'ack' for --segment: not a segment name (see --help) or a code of 0 "
     "to 31"},
    {{"frame", "--segment", "32", "123#00"},
     "qelva frame: bad value '32' for --segment: not a segment name (see --help) or a code of 0 to "
     "31"},
    {{"frame", "--bitrate", "0", "123#00"},
     "qelva frame: bad value '0' for --bitrate: must not be 0"},
    {{"frame", "--color", "pink", "123#00"},
     "qelva frame: bad value 'pink' for --color: expected auto, always or never"},
    {{"--frobnicate"}, "qelva: unknown option '--frobnicate' (see --help)"},
    {{"error", "-x"}, "qelva error: unknown option '-x' (see --help)"},
    {{"error", "QELVA_NOTHING"},
     "qelva error: bad code 'QELVA_NOTHING': not a number or a result name (see --list)"},
    {{"error", "-2147483649"}, "qelva error: bad code '-2147483649': out of range"},
    {{"frame", "123##111"},
     "qelva frame: bad frame '123##111': FD frames (ID##FLAGS DATA) have no bit image here: give a "
     "classic frame (ID#DATA)"},
    {{"frame", "--error", "form", "--segment", "srr", "123#11"},
     "qelva frame: frame 123#11 has no SRTR Bit field: there is no bit to invert"},
    {{"frame", "--error", "form", "--segment", "data", "123#"},
     "qelva frame: frame 123# has no Data Field field: there is no bit to invert"},
    {{"frame", "--segment", "dlc", "123#11"},
     "qelva frame: --segment places a form or stuff error: give --error form or --error stuff with "
     "it"},
    {{"frame", "--error", "crc", "--segment", "dlc", "123#11"},
     "qelva frame: --segment places a form or stuff error: give --error form or --error stuff with "
     "it"},
    {{"frame", "--error", "form", "--segment", "0", "123#11"},
     "qelva frame: bad value '0' for --segment: not a segment name (see --help) or a code of 0 to "
     "31"},
    {{"frame", "--help=yes"}, "qelva frame: option --help takes no value"},
    {{"frame", "-j", "--bitrate"}, "qelva frame: option --bitrate needs a value BIT/S"},
    {{"dump"}, "qelva dump: no net given (see --help)"},
    {{"dump", "can0"}, "qelva dump: bad net 'can0': a net is qelvaN or N, N from 0 to 255"},
    {{"dump", "qelva256"}, "qelva dump: bad net 'qelva256': a net is qelvaN or N, N from 0 to 255"},
    {{"dump", "qelva0,123"},
     "qelva dump: bad net 'qelva0,123': a filter is ID:MASK, ID~MASK, #ERRORMASK or j (in hex)"},
    {{"dump", "qelva0,G12:7FF"},
     "qelva dump: bad net 'qelva0,G12:7FF': a filter is ID:MASK, "
     "ID~MASK, #ERRORMASK or j (in hex)"},
    {{"dump", "-f", "qelva0"},
     "qelva dump: no net given: 'qelva0' was taken as -f's file name "
     "(-f FILE NET...; -l logs to an automatic file name)"},
    {{"dump", "-t", "x", "0"},
     "qelva dump: bad value 'x' for -t: expected a (absolute), A (with date), d (delta) or z (from "
     "zero)"},
    {{"dump", "-n", "0", "0"}, "qelva dump: bad value '0' for -n: must not be 0"},
    {{"dump", "-n"}, "qelva dump: option -n needs a value COUNT"},
    {{"send", "0"}, "qelva send: no frame given (see --help)"},
    {{"send", "0", "123#1"}, "qelva send: bad argument '123#1': data must be pairs of hex digits"},
    {{"send", "0", "123##"},
     "qelva send: bad argument '123##': an FD frame needs one hex digit of flags after '##'"},
    {{"send", "0", "123##0" + std::string(127, '1')},
     "qelva send: bad argument '123##0" + std::string(127, '1') +
         "': data must be pairs of hex "
         "digits"},
    {{"gen"}, "qelva gen: no net given (see --help)"},
    {{"gen", "-g", "soon", "0"},
     "qelva gen: bad value 'soon' for -g: expected milliseconds, for example 10 or 0.5"},
    {{"gen", "-I", "XYZ", "0"},
     "qelva gen: bad value 'XYZ' for -I: expected r, i or a hex identifier"},
    {{"gen", "-L", "65", "0"},
     "qelva gen: bad value '65' for -L: expected r, i or a length of 0 to 64 bytes"},
    {{"gen", "-R", "-f", "0"},
     "qelva gen: FD frames have no remote requests: give -R or -f, not both"},
    {{"gen", "0", "1"}, "qelva gen: bad argument '1': only one net at a time"},
    {{"replay", "qelva0"},
     "qelva replay: bad assignment 'qelva0': expected NET=INTERFACE, for example qelva1=qelva0 or "
     "qelva0=can0"},
    {{"replay", "-l", "0"}, "qelva replay: bad value '0' for -l: must not be 0 (i plays for ever)"},
    {{"busload"}, "qelva busload: no net given (see --help)"},
    {{"busload", "0@fast"},
     "qelva busload: bad net '0@fast': '@' is followed by the bit rate in bit/s"},
    {{"busload", "0,123:7FF"}, "qelva busload: bad net '0,123:7FF': this command takes no filters"},
    {{"status"}, "qelva status: no net given (see --help)"},
    {{"inject", "0"}, "qelva inject: give a net and what to inject: state or error (see --help)"},
    {{"inject", "0", "state", "sleepy"},
     "qelva inject: bad state 'sleepy': expected ok, warn, passive or bus-off"},
    {{"inject", "0", "mood"}, "qelva inject: bad kind 'mood': expected state or error"},
    {{"inject", "--rx-errors", "256", "0", "error"},
     "qelva inject: bad value '256' for --rx-errors: out of range"},
    // The handlers the commands' option tables share, in each command.
    {{"gen", "-n", "0", "0"}, "qelva gen: bad value '0' for -n: must not be 0"},
    {{"gen", "-c", "0", "0"}, "qelva gen: bad value '0' for -c: must not be 0"},
    {{"gen", "-c", "4294967296", "0"}, "qelva gen: bad value '4294967296' for -c: out of range"},
    {{"replay", "-n", "0"}, "qelva replay: bad value '0' for -n: must not be 0"},
    {{"replay", "-s", "0"}, "qelva replay: bad value '0' for -s: must not be 0"},
    {{"replay", "-g", "-1"},
     "qelva replay: bad value '-1' for -g: expected milliseconds, for example 10 or 0.5"},
    {{"replay", "-g", "3600001"},
     "qelva replay: bad value '3600001' for -g: expected milliseconds, for example 10 or 0.5"},
    {{"busload", "-n", "0", "0"}, "qelva busload: bad value '0' for -n: must not be 0"},
    {{"busload", "--bitrate", "0", "0"},
     "qelva busload: bad value '0' for --bitrate: must not be 0"},
    {{"bridge", "-T", "0", "0", "vcan0"}, "qelva bridge: bad value '0' for -T: must not be 0"},
    {{"inject", "0", "state", "ok", "extra"},
     "qelva inject: bad argument 'extra': too many arguments"},
    {{"link", "set", "0", "bitrate", "1", "bitrate", "1", "bitrate", "1", "bitrate", "1", "fd",
      "on", "type"},
     "qelva link: bad argument 'type': too many arguments"},
};

TEST(QelvaTool, BadInputGivesOneLineAndStatusTwo) {
    for (const BadCase &c : BAD_CASES) {
        ToolRun run = runTool(c.arguments);
        // Status 2 keeps a wrong command line apart from status 1, which the output table expects
        // when an event is refused. Scripts can tell the two by the number alone.
        EXPECT_EQ(run.status, 2) << c.message;
        // Comparing the whole stream also proves that one line is all there is: no usage text and
        // no second error.
        EXPECT_EQ(run.err, c.message + "\n");
        // Nothing may be printed before the arguments are known to be good. In "frame 123#00
        // 456#00" the first frame is valid, yet its picture must not appear.
        EXPECT_EQ(run.out, "") << c.message;
    }
}

// Sets an environment variable of this process, or removes it when the value is null, so that a
// test can also check what happens without it.
void setVariable(const char *name, const char *value) {
#ifdef _WIN32
    // _putenv_s does not accept a null pointer, so null is replaced before the call.
    _putenv_s(name, value ? value : "");
#else
    // The 1 lets setenv overwrite an existing value. Without it the second width would leave the
    // first in place.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// Not a terminal here, so COLUMNS gives the width; 100 without it.
TEST(QelvaTool, FramePictureWrapsAtTheWidthGiven) {
    // The 29-bit frame with eight data bytes is 140 bits long, too wide for one row at each of
    // these widths, so the picture has to wrap every time.
    for (int width : {40, 60, 100}) {
        // For 100 the variable is removed, which tests the default width and not a value that
        // happens to equal it. The temporary string lives until the call has returned, so its
        // c_str() pointer is valid for as long as setVariable needs it.
        setVariable("COLUMNS", width == 100 ? nullptr : std::to_string(width).c_str());
        ToolRun run = runTool({"frame", "01ABCDEF#0001020304050607"});
        // Stops the test here, because measuring the output of a failed run would only add
        // misleading failures.
        ASSERT_EQ(run.status, 0) << run.err;
        size_t widest = 0;
        size_t pictureLines = 0;
        for (const std::string &line : linesOf(run.out)) {
            // The picture ends where the summary begins, at the line starting with "frame ". The
            // summary is left out of the measurement.
            if (line.rfind("frame ", 0) == 0)
                break;
            // The size in bytes equals the width on screen only for plain text without colour
            // codes, which holds here as the output is no terminal and no colour is asked for.
            widest = std::max(widest, line.size());
            ++pictureLines;
        }
        EXPECT_LE(widest, size_t(width)) << run.out;
        // With the upper limit this gives ranges of 21 to 40, 41 to 60 and 81 to 100. They do not
        // overlap, so a picture of one fixed width, or one wrapped far too early, cannot pass all
        // three.
        EXPECT_GT(widest, size_t(width) - 20) << run.out;
        // An unwrapped picture needs a line of names and a line of bits; more than two lines are
        // the sign of further rows.
        EXPECT_GT(pictureLines, 2u);
    }
    // The environment belongs to the whole process, so a width left behind would reach tests that
    // run later. The pass for 100 has already removed it, but this line keeps that true if the
    // widths are reordered or changed.
    setVariable("COLUMNS", nullptr);
}

} // namespace

} // namespace qelva::test
