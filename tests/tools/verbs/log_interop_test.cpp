// Logs both ways with the tools our users have: what dump writes, python-can's
// CanutilsLogReader and can-utils' log2asc read; what asc2log and python-can's
// CanutilsLogWriter write, replay plays. Over the loopback plug-in (POSIX).
#include "../live_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// The marker handed to waitUntilReading and later used to find where the test's own frames begin.
// The helpers below drop lines holding " 7FF#", so no test frame may use identifier 7FF.
const FrameRecord SYNC = record(0x7FF, {});
const char *const PYTHON = "/usr/bin/python3";

// The shell runs the check with its output discarded. A missing interpreter and a failed "import
// can" both give a nonzero status, so either one leads to a skipped test, not a failed one.
bool haveProgram(const std::string &check) {
    return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects only what the command writes to standard output. Its exit status is dropped, so a
// command that fails shows up as empty or short text in the caller's comparison.
std::string outputOf(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char chunk[4096];
    // The count from fread is what gets appended, since the last chunk is usually partly filled;
    // zero ends the loop.
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, got);
    pclose(pipe);
    return text;
}

// A dump log of the frames sent, without the sync frames.
std::string dumpOf(const std::string &name, const std::vector<std::string> &frames) {
    DumpThread dump(name, {"-T", "400", "qelva0"});
    // The dump must be reading before send runs, or the first frames could pass before anyone logs
    // them.
    EXPECT_TRUE(dump.waitUntilReading(0, SYNC));
    std::vector<std::string> arguments = {"send", "qelva0"};
    arguments.insert(arguments.end(), frames.begin(), frames.end());
    EXPECT_EQ(runTool(arguments).status, 0);
    dump.finish();
    std::string log;
    // The space before 7FF ties the match to the start of the identifier, so an 8-digit identifier
    // that merely ends in 7FF would be kept.
    for (const std::string &line : linesOf(dump.log()))
        if (line.find(" 7FF#") == std::string::npos)
            log += line + "\n";
    return log;
}

// What replay puts on net 0 from a log, as dump logs it.
std::vector<std::string> replayed(const std::string &name, std::vector<std::string> arguments) {
    DumpThread dump(name, {"-T", "400", "qelva0"});
    EXPECT_TRUE(dump.waitUntilReading(0, SYNC));
    // The arguments were taken by value, so putting the command name in front leaves the caller's
    // list alone.
    arguments.insert(arguments.begin(), "replay");
    ToolRun replay = runTool(arguments);
    EXPECT_EQ(replay.status, 0) << replay.err;
    dump.finish();
    return dump.framesAfterSync({"qelva0 7FF#"});
}

// One frame of each kind: 11-bit, 29-bit, remote with length 5, empty, FD, and a 29-bit FD frame
// whose 128 digits make the full 64 bytes. The order matters, because the Python test expects its
// lines in the same sequence.
const std::vector<std::string> FRAMES = {"123#AA55",   "1F334455#1122",
                                         "123#R5",     "7FE#",
                                         "123##1AABB", "00000001##3" + std::string(128, 'C')};

TEST(LogInterop, PythonCanReadsWhatDumpWrites) {
    if (!haveProgram(std::string(PYTHON) + " -c 'import can'"))
        GTEST_SKIP() << "no python3-can at " << PYTHON;
    std::string log = dumpOf("interop_python", FRAMES);
    std::ofstream("interop_python_in.log") << log;
    std::string script =
        "import can\n"
        "for m in can.CanutilsLogReader('interop_python_in.log'):\n"
        "    print('%X %d %d %d %d %d %s %s' % (m.arbitration_id, m.is_extended_id,\n"
        "        m.is_remote_frame, m.is_fd, m.bitrate_switch, m.dlc,\n"
        "        m.data.hex().upper(), m.channel))\n";
    std::ofstream("interop_read.py") << script;
    std::string read = outputOf(std::string(PYTHON) + " interop_read.py");
    // Columns follow the script's print. "123 0 1 0 0 5" is the remote frame: no data, so two
    // spaces stand before the channel. For the last frame python-can gives the length as 64 bytes,
    // and flag digit 3 shows as bitrate_switch 1.
    EXPECT_EQ(read, "123 0 0 0 0 2 AA55 qelva0\n"
                    "1F334455 1 0 0 0 2 1122 qelva0\n"
                    "123 0 1 0 0 5  qelva0\n"
                    "7FE 0 0 0 0 0  qelva0\n"
                    "123 0 0 1 1 2 AABB qelva0\n"
                    "1 1 0 1 1 64 " +
                        std::string(128, 'C') + " qelva0\n")
        << log;
    // Its timestamps are our seconds.
    std::string first = outputOf(std::string(PYTHON) +
                                 " -c \"import can; print('%.6f' % next(iter(can.CanutilsLogReader("
                                 "'interop_python_in.log'))).timestamp)\"");
    // The last character cut off is print's newline. Six decimals and the added brackets make the
    // text comparable with the first "(seconds)" of the log.
    EXPECT_EQ("(" + first.substr(0, first.size() - 1) + ")", log.substr(0, log.find(')') + 1));
    std::remove("interop_python_in.log");
    std::remove("interop_read.py");
}

TEST(LogInterop, Log2ascReadsWhatDumpWrites) {
    if (!haveProgram("command -v log2asc"))
        GTEST_SKIP() << "can-utils' log2asc is not installed";
    std::string log = dumpOf("interop_asc", FRAMES);
    std::ofstream("interop_asc_in.log") << log;
    // The interface named on the command line becomes channel 1, which is the " 1 " looked for in
    // the lines below.
    std::string asc = outputOf("log2asc -I interop_asc_in.log qelva0");
    EXPECT_TRUE(contains(asc, " 1  123             Rx   d 2 AA 55\n")) << asc;
    EXPECT_TRUE(contains(asc, " 1  1F334455x       Rx   d 2 11 22\n")) << asc;
    EXPECT_TRUE(contains(asc, " 1  123             Rx   r 5\n")) << asc;
    EXPECT_TRUE(contains(asc, " 1  7FE             Rx   d 0\n")) << asc;
    EXPECT_TRUE(contains(asc, "CANFD   1 Rx        123  ")) << asc;
    // Three header lines, then one line per frame: 9 for the six frames. A frame that log2asc
    // dropped would show here even if no text check covers it.
    EXPECT_EQ(linesOf(asc).size(), 3 + FRAMES.size()) << asc;
    std::remove("interop_asc_in.log");
}

TEST(LogInterop, ReplayPlaysWhatAsc2logWrites) {
    if (!haveProgram("command -v log2asc") || !haveProgram("command -v asc2log"))
        GTEST_SKIP() << "can-utils' log2asc and asc2log are not installed";
    std::ofstream("interop_source.log") << "(100.000000) qelva0 123#AA55\n"
                                           "(100.001000) qelva0 1F334455#1122\n"
                                           "(100.002000) qelva0 123#R5\n"
                                           "(100.003000) qelva0 123##1AABB\n";
    // The shell reports the status of asc2log, the last program of the pipe. Without its log there
    // is nothing to replay, hence the assertion that stops the test.
    ASSERT_EQ(std::system("log2asc -I interop_source.log qelva0 | asc2log > interop_asc2log.log"),
              0);
    // The FD flags go in as 1 and come back as 5: 1 is the bit-rate switch and 4 is SocketCAN's
    // mark for an FD frame.
    std::vector<std::string> expected = {"qelva0 123#AA55", "qelva0 1F334455#1122", "qelva0 123#R5",
                                         "qelva0 123##5AABB"};
    // The assignment sends what the log has under can0 to net qelva0.
    EXPECT_EQ(replayed("interop_from_asc", {"-I", "interop_asc2log.log", "qelva0=can0"}), expected)
        << readFile("interop_asc2log.log");
    std::remove("interop_source.log");
    std::remove("interop_asc2log.log");
}

TEST(LogInterop, ReplayPlaysWhatPythonCanWrites) {
    if (!haveProgram(std::string(PYTHON) + " -c 'import can'"))
        GTEST_SKIP() << "no python3-can at " << PYTHON;
    // The second message gives no is_extended_id because python-can takes identifiers as 29-bit by
    // default. The closing w.stop() closes the file, so that the whole log is on disk before
    // replay reads it.
    std::string script =
        "import can\n"
        "w = can.CanutilsLogWriter('interop_python_out.log', channel='vcan0')\n"
        "w(can.Message(timestamp=10.0, arbitration_id=0x123, is_extended_id=False, "
        "data=b'\\xaa\\x55'))\n"
        "w(can.Message(timestamp=10.001, arbitration_id=0x1F334455, data=b'\\x11\\x22'))\n"
        "w(can.Message(timestamp=10.002, arbitration_id=0x123, is_extended_id=False,\n"
        "              is_remote_frame=True, dlc=5))\n"
        "w(can.Message(timestamp=10.003, arbitration_id=0x123, is_extended_id=False, is_fd=True,\n"
        "              bitrate_switch=True, data=b'\\xaa\\xbb'))\n"
        "w.stop()\n";
    std::ofstream("interop_write.py") << script;
    ASSERT_EQ(std::system((std::string(PYTHON) + " interop_write.py").c_str()), 0);
    // python-can writes a remote frame without its length code.
    std::vector<std::string> expected = {"qelva0 123#AA55", "qelva0 1F334455#1122", "qelva0 123#R",
                                         "qelva0 123##5AABB"};
    // The log names vcan0 and no assignment is given; with -N the frames still have to arrive on
    // net qelva0.
    EXPECT_EQ(replayed("interop_from_python", {"-N", "-I", "interop_python_out.log"}), expected)
        << readFile("interop_python_out.log");
    std::remove("interop_python_out.log");
    std::remove("interop_write.py");
}

// Controller events logged as error frames: python-can and log2asc read
// them as error frames, and replay sends them back as the events they were.
TEST(LogInterop, EventsTravelAsErrorFrames) {
    DumpThread dump("interop_events", {"-T", "400", "-e", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    QelvaHandle handle = nullptr;
    ASSERT_EQ(canOpen(0, 0, 0, 0, 1000, 100, &handle), 0);
    FrameRecord error = record(EVENT_CAN_ERROR, {0, 0x83, 0, 8, 0, 0, 0, 0});
    FrameRecord state = record(EVENT_CONTROLLER_STATE, {0, 0xC0, 3, 0, 0, 1, 0, 0});
    FrameRecord bitrate = record(EVENT_BITRATE, {0x02, 0x00, 0x00, 0x40, 0x20, 0xA1, 0x07, 0x00});
    ASSERT_EQ(canSendEvent(handle, &error), 0);
    ASSERT_EQ(canSendEvent(handle, &state), 0);
    ASSERT_EQ(canSendEvent(handle, &bitrate), 0); // no error frame: not in the log
    canClose(handle);
    dump.finish();
    // Bit 29 (20000000) marks an error frame. In the first one the event's byte 0x83, a stuff
    // error while sending at start of frame, becomes 84 and 03, and the send error count 8 moves
    // from byte 3 to byte 6.
    const std::vector<std::string> expected = {"qelva0 20000088#0000840300000800",
                                               "qelva0 200000C4#0001030000010000"};
    ASSERT_EQ(dump.framesAfterSync({"qelva0 7FF#"}), expected) << dump.log();
    // The sync frames must go, since the readers below are checked for exactly two entries.
    std::string log;
    for (const std::string &line : linesOf(dump.log()))
        if (line.find(" 7FF#") == std::string::npos)
            log += line + "\n";
    std::ofstream("interop_events.log") << log;
    // A plain condition instead of a skip, so the replay half still runs where these tools are
    // absent.
    if (haveProgram(std::string(PYTHON) + " -c 'import can'")) {
        std::string read =
            outputOf(std::string(PYTHON) + " -c \"import can\nfor m in can.CanutilsLogReader("
                                           "'interop_events.log'): print(m.is_error_frame, "
                                           "hex(m.arbitration_id), m.data.hex())\"");
        EXPECT_EQ(read, "True 0x0 \nTrue 0x0 \n") << read; // python-can keeps no details
    }
    if (haveProgram("command -v log2asc")) {
        std::string asc = outputOf("log2asc -I interop_events.log qelva0");
        // Three header lines plus the two error frames.
        EXPECT_EQ(linesOf(asc).size(), 5u) << asc;
        EXPECT_TRUE(contains(asc, "1  ErrorFrame")) << asc;
    }
    // Back through replay: the same events, logged as the same error frames.
    DumpThread again("interop_events_again", {"-T", "400", "-e", "qelva0"});
    ASSERT_TRUE(again.waitUntilReading(0, SYNC));
    ToolRun replay = runTool({"replay", "-I", "interop_events.log"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    again.finish();
    // Comparing with the same list as before shows that turning an event into an error frame and
    // back loses nothing that dump logs.
    EXPECT_EQ(again.framesAfterSync({"qelva0 7FF#"}), expected) << again.log();
    std::remove("interop_events.log");
}

} // namespace

} // namespace qelva::test
