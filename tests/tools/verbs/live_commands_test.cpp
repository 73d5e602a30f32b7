// The live commands over the loopback plug-in: what send, gen and replay put
// on a net is what dump logs, Ctrl-C loses nothing, busload counts the
// stuffed bits, status and inject say what the net is.
#include "../live_fixture.h"
#include "can_frame.h"
#include "pcap_writer.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// Runs the live commands in-process and compares, as text, what they print with what a concurrent
// dump logs from nets 0 and 1. The usual order is fixed: waitUntilReading first, because frames
// sent before the dump has its net open would not be logged; then the command under test; then
// finish, whose join makes the log complete before it is read. How many sync frames get logged
// varies from run to run, so they are taken out before lines are compared. Where the dump or
// busload itself runs in the test's thread, a feeder thread supplies the traffic instead.
const FrameRecord SYNC = record(0x7FF, {});
// framesAfterSync drops lines equal to one of these, wherever they stand in the log. A test frame
// with identifier 7FF must therefore carry data, as the generated ones in the gen test do, or it
// would vanish from the comparison.
const std::vector<std::string> SYNC_TEXTS = {"qelva0 7FF#", "qelva1 7FF#"};

TEST(LiveCommands, WhatSendPutsOnTheNetDumpLogs) {
    DumpThread dump("send_to_dump", {"-T", "400", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    // The inputs cover a classic frame, an extended one, a remote request, dotted data, a raw
    // length code and two FD frames. The last has 42 hex digits, which is 21 bytes, a length CAN
    // FD cannot carry.
    ToolRun send =
        runTool({"send", "qelva0", "123#AA55", "1F334455#1122", "123#R5", "123#11.22.33",
                 "123#1122334455667788_F", "123##1AABB", "00000001##0" + std::string(42, 'E')});
    EXPECT_EQ(send.status, 0) << send.err;
    EXPECT_EQ(send.err, "");
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The log is normalised, not an echo of the input: the dots are gone, FD flags gain the 4 that
    // marks an FD frame (1 becomes 5, 0 becomes 4), and the 21 bytes are padded with three zero
    // bytes to 24, the next valid FD length.
    std::vector<std::string> expected = {"qelva0 123#AA55",
                                         "qelva0 1F334455#1122",
                                         "qelva0 123#R5",
                                         "qelva0 123#112233",
                                         "qelva0 123#1122334455667788_F",
                                         "qelva0 123##5AABB",
                                         "qelva0 00000001##4" + std::string(42, 'E') + "000000"};
    EXPECT_EQ(dump.framesAfterSync(SYNC_TEXTS), expected);
}

TEST(LiveCommands, AbsoluteTimestampsAreTheWallClock) {
    DumpThread dump("wall_clock", {"-T", "300", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    ToolRun run = dump.finish();
    ASSERT_EQ(run.status, 0) << run.err;
    std::string log = dump.log();
    ASSERT_EQ(log.front(), '(');
    // The line starts "(seconds.micros)", so stod from the second character stops by itself at the
    // closing parenthesis.
    double logged = std::stod(log.substr(1));
    double now = double(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) /
                 1e6;
    // A minute of tolerance absorbs a slow run, yet still tells wall-clock time from a count that
    // starts at zero or at boot.
    EXPECT_LT(std::abs(now - logged), 60.0) << log;
}

TEST(LiveCommands, FiltersOfSeveralNets) {
    DumpThread dump("filters", {"-T", "400", "qelva0,123:7FF", "qelva1,100~700"});
    // The usual SYNC cannot serve here: the filter 123:7FF refuses identifier 7FF, so it would
    // never show in the log. Each net gets a sync frame that its own filter admits.
    ASSERT_TRUE(dump.waitUntilReading(0, record(0x123, {})));
    ASSERT_TRUE(dump.waitUntilReading(1, record(0x2FF, {})));
    sendFrames(0, {record(0x123, {1}), record(0x124, {1})});
    // The filter 100~700 is inverted: it admits identifiers whose masked bits differ from 100. 1FF
    // & 700 is 100, so it is refused; 2FF & 700 is 200, so it passes.
    sendFrames(1, {record(0x1FF, {1}), record(0x2FF, {1})});
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    // Each net's own order is kept; between the nets there is none.
    std::vector<std::string> expected = {"qelva0 123#01", "qelva1 2FF#01"};
    // The sync frames share their identifiers with the expected frames and differ only in having
    // no data, so "qelva0 123#" is dropped while "qelva0 123#01" stays.
    std::vector<std::string> logged = dump.framesAfterSync({"qelva0 123#", "qelva1 2FF#"});
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, expected);
}

// -n counts the frames the filters admit: the dump ends by itself after
// exactly that many lines, the first ones in order, none the filter refused.
TEST(LiveCommands, FrameLimitCountsWhatTheFiltersAdmit) {
    constexpr size_t LIMIT = 100;
    // The second filter, 7FF:7FF, lets the sync frames through. They count towards the limit too,
    // which the size checks below allow for.
    DumpThread dump("limit", {"-T", "5000", "-n", std::to_string(LIMIT), "qelva0,123:7FF,7FF:7FF"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    // First more refused frames than the limit, read before the rest comes.
    std::vector<FrameRecord> refused;
    std::vector<FrameRecord> admitted;
    // 150 of each kind: the refused frames alone would exhaust the limit of 100 if they were
    // counted, and the admitted ones are enough to reach it. The index goes out as the data byte,
    // so order can be checked.
    for (uint8_t index = 0; index < 150; ++index) {
        refused.push_back(record(0x100, {index}));
        admitted.push_back(record(0x123, {index}));
    }
    sendFrames(0, refused);
    // Gives the dump time to read the refused frames on their own, so that a wrong count would end
    // it before an admitted frame arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sendFrames(0, admitted);
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> all = logFrames(dump.log());
    // Sync frames and admitted frames together make up the limit exactly.
    ASSERT_EQ(all.size(), LIMIT);
    std::vector<std::string> logged = dump.framesAfterSync(SYNC_TEXTS);
    // At least one of the logged lines is a sync frame, so fewer than 100 remain. With 3 sync
    // frames, for example, 97 are left and must carry the data 00 to 60.
    ASSERT_LT(logged.size(), LIMIT);
    for (size_t index = 0; index < logged.size(); ++index) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "qelva0 123#%02X", unsigned(index));
        EXPECT_EQ(logged[index], expected);
    }
}

// The signal arrives while the dump waits in a read; every frame already in
// its queue is still written.
TEST(LiveCommands, InterruptedDumpWritesEveryFrameItReceived) {
    constexpr int FRAMES = 5000;
    // No -T and no -n: the signal is what ends this dump.
    DumpThread dump("interrupted", {"qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    std::vector<FrameRecord> frames;
    // Identifiers cycle through 100 to 1FF while the data holds the whole index, high byte first,
    // so that the last frame can be recognised.
    for (int index = 0; index < FRAMES; ++index)
        frames.push_back(record(0x100 + index % 0x100, {uint8_t(index >> 8), uint8_t(index)}));
    sendFrames(0, frames);
    // The dump runs in this same process, so raise reaches the handler it has installed. That is
    // one more reason to wait until it is reading: unhandled, SIGINT would end the test program.
    std::raise(SIGINT);
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> logged = dump.framesAfterSync(SYNC_TEXTS);
    ASSERT_EQ(logged.size(), size_t(FRAMES));
    char expected[64];
    // For the last index, 4999: 4999 % 256 is 135, or 87 in hex, which gives identifier 187, and
    // 4999 itself is 1387, so the line is "qelva0 187#1387".
    std::snprintf(expected, sizeof expected, "qelva0 %03X#%04X", 0x100 + (FRAMES - 1) % 0x100,
                  FRAMES - 1);
    EXPECT_EQ(logged.back(), expected);
}

TEST(LiveCommands, ALossIsReported) {
    DumpThread dump("loss", {"-T", "400", "-q", "64", "-d", "-s", "0", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    // A burst of 1000 frames against a receive queue of 64 (-q) arrives faster than the dump can
    // empty the queue.
    std::vector<FrameRecord> frames(1000, record(0x321, {0xAA}));
    sendFrames(0, frames);
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        contains(run.err, "qelva dump: qelva0: frames were lost: the receive queue was full"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "frames dropped (receive queue overrun)")) << run.err;
    // -d: candump's DROPCOUNT line, among the screen lines (-s 0).
    EXPECT_TRUE(contains(run.out, "DROPCOUNT: dropped ")) << run.out.substr(0, 300);
    EXPECT_TRUE(contains(run.out, " on 'qelva0' socket (total drops ")) << run.out.substr(0, 300);
    // How many frames get through depends on thread timing, so only bounds are checked: at least
    // half the queue size was logged, and fewer than were sent.
    size_t logged = dump.framesAfterSync(SYNC_TEXTS).size();
    EXPECT_GE(logged, 32u);
    EXPECT_LT(logged, 1000u);
}

TEST(LiveCommands, GenIncrementsWhatItWasToldTo) {
    DumpThread dump("gen", {"-T", "400", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    // No gap (-g 0), and both the identifier and the two data bytes count up from zero, so the
    // index of a frame determines its whole log line.
    ToolRun gen = runTool({"gen", "-g", "0", "-n", "3000", "-I", "i", "-L", "2", "-D", "i", "0"});
    EXPECT_EQ(gen.status, 0) << gen.err;
    ToolRun run = dump.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> logged = dump.framesAfterSync(SYNC_TEXTS);
    ASSERT_EQ(logged.size(), 3000u);
    // The step of 997 samples indices 0, 997, 1994 and 2991. Only the last lies past the wrap of
    // the 11-bit identifier: 2991 % 2048 is 3AF in hex, and the data is the index BAF with its low
    // byte first, so the line is "qelva0 3AF#AF0B".
    for (size_t index = 0; index < logged.size(); index += 997) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "qelva0 %03X#%02X%02X", unsigned(index % 0x800),
                      unsigned(index & 0xFF), unsigned(index >> 8 & 0xFF));
        EXPECT_EQ(logged[index], expected);
    }
}

TEST(LiveCommands, GenFdAndExtendedFrames) {
    // 21 lines are the 20 generated frames and one sync frame. If more sync frames were logged,
    // the dump stops before the last generated ones, which is why the test asks only for a
    // non-empty result and not for 20 frames.
    DumpThread dump("gen_fd", {"-T", "400", "-n", "21", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    ToolRun gen = runTool({"gen", "-g", "1", "-n", "20", "-e", "-f", "-b", "-L", "64", "0"});
    EXPECT_EQ(gen.status, 0) << gen.err;
    ToolRun run = dump.finish();
    std::vector<std::string> logged = dump.framesAfterSync(SYNC_TEXTS);
    ASSERT_FALSE(logged.empty());
    for (const std::string &frame : logged) {
        // 64 data bytes print as 128 hex digits after the 18 characters of interface, 8-digit
        // identifier, "##" and flags.
        EXPECT_EQ(frame.size(), std::string("qelva0 12345678##5").size() + 128) << frame;
        // The identifier ends at position 15 (7 characters of "qelva0 " and 8 digits). Flags 5 are
        // the 1 of the bit rate switch (-b) and the 4 of an FD frame.
        EXPECT_EQ(frame.substr(15, 3), "##5") << frame;
    }
}

// Binary mode keeps "\n" a single byte on Windows. The stream closes on return, so the text is on
// disk before the tool opens the file.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

TEST(LiveCommands, ReplayPlaysTheAssignedInterfacesWithTheirTiming) {
    // Besides the three frames meant for qelva0, the log holds a line for qelva1, an event
    // (identifier 40000001) and an empty line. None of these may appear as a frame in the dump or
    // stop the replay.
    writeFile("replay_input.log", "(100.000000) can0 123#01\n"
                                  "(100.010000) qelva1 456#02\n"
                                  "(100.030000) can0 12345678#03\n"
                                  "(100.030000) can0 40000001#0200004020A10700\n"
                                  "\n"
                                  "(100.050000) can0 123##1AABB\n");
    DumpThread dump("replay", {"-T", "400", "-t", "z", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    ToolRun replay = runTool({"replay", "-I", "replay_input.log", "qelva0=can0"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.err, ""); // the event went out as an event
    ToolRun run = dump.finish();
    // The event is absent because this dump runs without -e. The FD frame comes back with flags 5,
    // as in the send test.
    std::vector<std::string> expected = {"qelva0 123#01", "qelva0 12345678#03",
                                         "qelva0 123##5AABB"};
    EXPECT_EQ(dump.framesAfterSync(SYNC_TEXTS), expected);
    // -t z: seconds from the first frame (a sync frame). Each frame is due at
    // its offset in the log (30 and 50 ms after the first) from the start of
    // the play: it may come late, never early (3 ms for the first frame's own
    // start).
    std::vector<double> times;
    // Sync lines are skipped by their "7FF#", which no replayed frame contains; stod then reads
    // the time after the opening parenthesis.
    for (const std::string &line : linesOf(dump.log()))
        if (line.find("7FF#") == std::string::npos)
            times.push_back(std::stod(line.substr(1)));
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 0.027);
    EXPECT_GE(times[2] - times[0], 0.047);
    std::remove("replay_input.log");
}

TEST(LiveCommands, ReplayLoopsAndNumberedInterfaces) {
    // The higher number comes first, so mapping by order of appearance would swap the nets; -N has
    // to go by the number in the name. The 8 seconds between the lines are not waited for, because
    // of -t.
    writeFile("replay_loops_input.log", "(1.000000) vcan1 111#11\n(9.000000) vcan0 222#22\n");
    DumpThread dump("replay_loops", {"-T", "400", "qelva0", "qelva1"});
    // One dump reads both nets, and being ready on one says nothing about the other, so each is
    // waited for.
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    ASSERT_TRUE(dump.waitUntilReading(1, SYNC));
    ToolRun replay = runTool({"replay", "-N", "-t", "-l", "2", "-I", "replay_loops_input.log"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    ToolRun run = dump.finish();
    std::vector<std::string> onNet0;
    std::vector<std::string> onNet1;
    // The order of lines between the nets is not defined, so they are split by their prefix and
    // each net is compared alone. Two equal lines per net come from the two loops (-l 2).
    for (const std::string &frame : dump.framesAfterSync(SYNC_TEXTS))
        (frame.rfind("qelva0", 0) == 0 ? onNet0 : onNet1).push_back(frame);
    EXPECT_EQ(onNet0, std::vector<std::string>(2, "qelva0 222#22"));
    EXPECT_EQ(onNet1, std::vector<std::string>(2, "qelva1 111#11"));
    std::remove("replay_loops_input.log");
}

TEST(LiveCommands, ReplayRefusesWhatItCannotPlay) {
    writeFile("replay_bad.log", "(1.000000) qelva0 123#11\n(2.000000) can0 123#11\n");
    ToolRun unmapped = runTool({"replay", "-I", "replay_bad.log"});
    EXPECT_EQ(unmapped.status, 1);
    EXPECT_EQ(unmapped.err, "qelva replay: replay_bad.log:2: no net for this interface: assign "
                            "one (qelva0=NAME) or give -N\n");
    // The same file again, now with a known interface but an odd number of hex digits in the
    // second line.
    writeFile("replay_bad.log", "(1.000000) qelva0 123#11\n(2.000000) qelva0 123#1\n");
    ToolRun broken = runTool({"replay", "-I", "replay_bad.log"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "qelva replay: replay_bad.log:2: data must be pairs of hex digits\n");
    ToolRun missing = runTool({"replay", "-I", "no_such.log"});
    EXPECT_EQ(missing.status, 1);
    // Only the start is compared; the reason after the colon is left open.
    EXPECT_TRUE(contains(missing.err, "qelva replay: cannot read no_such.log: ")) << missing.err;
    std::remove("replay_bad.log");
}

// Logs hold frames, events and error frames; what is none of them, and what
// is no text at all, is refused with its line, after the lines before it
// were played.
TEST(LiveCommands, ReplayRefusesIdentifiersThatAreNoFrameAndBinaryInput) {
    // The two cases fail on different lines, 2 and 1, so the reported line number is checked as
    // well as the reason.
    struct Case {
        const char *log;
        const char *err;
    } const CASES[] = {
        {"(1.000000) qelva0 123#11\n(1.000001) qelva0 40001001#00\n",
         "qelva replay: replay_ids.log:2: an 8-digit identifier above 1FFFFFFF is neither an "
         "event nor an error frame\n"},
        {"(1.000000) qelva0 C0000123#\n",
         "qelva replay: replay_ids.log:1: an 8-digit identifier above 1FFFFFFF is neither an "
         "event nor an error frame\n"},
    };
    for (const Case &c : CASES) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream("replay_ids.log", std::ios::binary)
            .write(c.log, std::streamsize(std::char_traits<char>::length(c.log)));
        ToolRun run = runTool({"replay", "-t", "-g", "0", "-I", "replay_ids.log"});
        EXPECT_EQ(run.status, 1) << c.log;
        EXPECT_EQ(run.err, c.err) << c.log;
    }
    // A NUL byte inside a line (the text above ends at it: write it whole).
    const char binary[] = "(1.000000) qelva0 123#11\n(1.0\0) qelva0 123#22\n";
    // sizeof counts the whole array, including the NUL inside the text; the -1 leaves out the
    // terminator that the literal adds.
    std::ofstream("replay_ids.log", std::ios::binary).write(binary, sizeof binary - 1);
    ToolRun run = runTool({"replay", "-t", "-g", "0", "-I", "replay_ids.log"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qelva replay: replay_ids.log:2: a NUL byte: this is not a log (binary "
                       "input)\n");
    std::remove("replay_ids.log");
}

// A capture file's frames on standard output are log lines of the
// capture's interface names and times.
TEST(LiveCommands, ReplayPrintsACapturesStdoutAssignmentAsLogLines) {
    FILE *file = std::fopen("replay_stdout.pcapng", "wb");
    ASSERT_NE(file, nullptr);
    PcapWriter writer(file, CaptureFormat::PCAPNG);
    // addInterface returns the number under which addFrame files a frame, so the capture holds
    // can0, can1 and can0 in turn.
    uint32_t can0 = writer.addInterface("can0");
    uint32_t can1 = writer.addInterface("can1");
    const char *texts[] = {"123#11", "456#22", "1F334455##1AA"};
    const uint32_t interfaces[] = {can0, can1, can0};
    for (size_t index = 0; index < std::size(texts); ++index) {
        qelva::kit::Frame frame{};
        // A null result means the text was parsed; otherwise it is the error.
        ASSERT_EQ(parseCanFrame(texts[index], frame), nullptr) << texts[index];
        // Times are in microseconds and grow by one per frame, so each printed line can be traced
        // to its frame: the last one ends in .123458.
        writer.addFrame(interfaces[index], 1703412345123456 + index, frame);
    }
    // The writer uses the test's own FILE, so it must be flushed before the file is closed, and
    // the file closed before replay opens it.
    ASSERT_TRUE(writer.flush());
    std::fclose(file);
    ToolRun printed =
        runTool({"replay", "-t", "-g", "0", "-I", "replay_stdout.pcapng", "stdout=can0"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    // The formatted lines of a log: FD frames with the FD flag in their flags.
    EXPECT_EQ(printed.out,
              "(1703412345.123456) can0 123#11\n(1703412345.123458) can0 1F334455##5AA\n");
    std::remove("replay_stdout.pcapng");
}

TEST(LiveCommands, ReplayPrintsStdoutAssignmentsAndStopsAfterCount) {
    writeFile("replay_stdout.log", "not a log line: skipped\n"
                                   "(1.000000) can0 123#11\n"
                                   "(1.000001) can1 456#22\n"
                                   "(1.000002) can0 789#33\n");
    ToolRun printed =
        runTool({"replay", "-t", "-g", "0", "-I", "replay_stdout.log", "stdout=can0"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    // The frames keep the times of the log even though -t plays them without waiting, and the can1
    // line is left out.
    EXPECT_EQ(printed.out, "(1.000000) can0 123#11\n(1.000002) can0 789#33\n");
    DumpThread dump("replay_count", {"-T", "400", "qelva0"});
    ASSERT_TRUE(dump.waitUntilReading(0, SYNC));
    // The same log played to a net: -n 1 stops after 123#11, so 789#33, which is also from can0,
    // must not reach the dump.
    ToolRun counted = runTool(
        {"replay", "-t", "-g", "0", "-n", "1", "-v", "-I", "replay_stdout.log", "qelva0=can0"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    // canplayer -v: the net, the log's interface, candump's line.
    EXPECT_EQ(counted.out, "qelva0 (can0)      123   [1]  11\n");
    // The result is not needed but the join is: the log is complete only when the dump has ended.
    dump.finish();
    EXPECT_EQ(dump.framesAfterSync(SYNC_TEXTS), std::vector<std::string>{"qelva0 123#11"});
    std::remove("replay_stdout.log");
}

TEST(LiveCommands, GenPrintsAsCangenAndDrawsEvenAndOddIdentifiers) {
    // No dump is needed here: -v makes gen print the frames it sends, and that text is what the
    // test checks.
    ToolRun fixed = runTool({"gen", "-g", "0", "-n", "2", "-I", "123", "-D", "1122", "-v", "0"});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.out, "  qelva0  123#11.22\n  qelva0  123#11.22\n");
    ToolRun fd =
        runTool({"gen", "-g", "0", "-n", "1", "-I", "1", "-f", "-b", "-D", "AABB", "-v", "0"});
    EXPECT_EQ(fd.out, "  qelva0  001##1.AA.BB\n"); // as cangen -v prints it
    // In the data pattern 1xx3 the two x digits are drawn at random, the 1 and the 3 are fixed.
    ToolRun nibbles = runTool({"gen", "-g", "0", "-n", "20", "-I", "7", "-D", "1xx3", "-v", "0"});
    for (const std::string &line : linesOf(nibbles.out)) {
        ASSERT_EQ(line.size(), std::string("  qelva0  007#10.03").size()) << line;
        // Fifteen characters reach up to the first data digit. The random digits follow at 15 and
        // 17 with a dot between them, which puts the fixed 3 at 18.
        EXPECT_EQ(line.substr(0, 15), "  qelva0  007#1") << line;
        EXPECT_EQ(line.substr(18), "3") << line;
    }
    for (const char *mode : {"e", "o"}) {
        // With 200 draws, an identifier chosen without regard to parity would practically never
        // pass by chance.
        ToolRun run = runTool({"gen", "-g", "0", "-n", "200", "-I", mode, "-L", "0", "-v", "0"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 200u);
        for (const std::string &line : lines) {
            // The three identifier digits start at position 10, after two spaces, "qelva0" and two
            // more spaces.
            unsigned id = unsigned(std::stoul(line.substr(10, 3), nullptr, 16));
            EXPECT_EQ(id % 2, mode[0] == 'e' ? 0u : 1u) << line;
        }
    }
}

TEST(LiveCommands, DumpLogsToAnAutomaticFileAndTakesAnyNet) {
    // The log's name is not known until the dump has made it up, so waitUntilReading cannot be
    // used. Instead frames go out for at least 800 ms: those sent before the dump has opened the
    // net are missed, and two later ones reach its -n 2.
    std::thread feeder([] {
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendFrames(1, {record(0x321, {0x01})});
        }
    });
    // -l: candump-DATE_TIME.log in the current folder, the screen silent.
    ToolRun run = runTool({"dump", "-l", "-n", "2", "-T", "3000", "any,321:7FF"});
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the program.
    feeder.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(contains(run.err, "Enabling Logfile 'candump-")) << run.err;
    // The file name is taken from between the single quotes of the message, first by cutting up to
    // the opening quote, then from the closing one.
    std::string name = run.err.substr(run.err.find('\'') + 1);
    name = name.substr(0, name.find('\''));
    std::string log = readFile(name);
    // Both nets of the loopback opened: names padded to one width.
    EXPECT_TRUE(contains(log, ") qelva1 321#01\n")) << log;
    std::remove(name.c_str());
}

TEST(LiveCommands, DumpShowsScreenLinesAndEvents) {
    // The screen lines themselves: a dump of its own, fed while it runs.
    std::thread feeder([] {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendFrames(0, {record(0x123, {0xAA, 0x55})});
            QelvaHandle handle = nullptr;
            canOpen(0, 0, 0, 0, 1000, 100, &handle);
            // Both values are little-endian: 02 00 00 40 is 0x40000002, and 20 A1 07 00 is
            // 0x0007A120, or 500000, as the screen line below shows them.
            FrameRecord event =
                record(EVENT_BITRATE, {0x02, 0x00, 0x00, 0x40, 0x20, 0xA1, 0x07, 0x00});
            canSendEvent(handle, &event);
            // This state is expected back as an error frame: 20000084 is the error flag with the
            // controller (04) and bus error (80) classes, and the 30 in its second data byte is
            // receive passive (10) plus transmit passive (20).
            FrameRecord state = record(EVENT_CONTROLLER_STATE, {0, 0x80, 0, 0, 0, 0, 0, 0});
            canSendEvent(handle, &state);
            canClose(handle);
        }
    });
    // A round of the feeder sends three things, a frame and two events, so a limit of six takes in
    // all three kinds wherever in a round the dump joins.
    ToolRun screen = runTool({"dump", "-n", "6", "-T", "3000", "-e", "qelva0"});
    feeder.join();
    EXPECT_EQ(screen.status, 0) << screen.err;
    EXPECT_TRUE(contains(screen.out, "  qelva0  123   [2]  AA 55\n")) << screen.out;
    EXPECT_TRUE(contains(screen.out, "  qelva0  40000001   [8]  02 00 00 40 20 A1 07 00   "
                                     "Baudrate 0x40000002 (500000 baud) LOM\n"))
        << screen.out;
    // A controller state as candump -e shows its error frame.
    EXPECT_TRUE(contains(screen.out, "  qelva0  20000084   [8]  00 30 00 00 00 00 00 00   "
                                     "ERRORFRAME\n\tcontroller-problem{rx-error-passive,"
                                     "tx-error-passive}\n\tbus-error\n"))
        << screen.out;
}

TEST(LiveCommands, BusloadCountsTheStuffedBits) {
    std::thread feeder([] {
        // 150 rounds of at least 10 ms keep frames coming for 1.5 s or more, so that the single
        // report of busload (-n 1) has traffic to count.
        for (int round = 0; round < 150; ++round) {
            sendFrames(0, {record(0x123, {0xAA, 0x55})});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ToolRun run = runTool({"busload", "-n", "1", "qelva0@500000"});
    feeder.join();
    ASSERT_EQ(run.status, 0) << run.err;
    unsigned long long frames = 0;
    unsigned long long bits = 0;
    unsigned long long payload = 0;
    unsigned long long dataPhase = 0;
    // Parsed so that the whole line has to match, but not compared: the load depends on how many
    // frames fell into the interval.
    int percent = 0;
    // canbusload's columns: frames, bits, data bits, data-phase bits, load.
    ASSERT_EQ(std::sscanf(run.out.c_str(), " qelva0@500000 %llu %llu %llu %llu %d%%", &frames,
                          &bits, &payload, &dataPhase, &percent),
              5)
        << run.out;
    // Two data bytes are 16 bits. The checks are relative to the frame count, because that varies
    // with timing.
    EXPECT_EQ(payload, frames * 16);
    // Classic frames have no faster data phase.
    EXPECT_EQ(dataPhase, 0u);
    EXPECT_GT(frames, 0u);
    // A standard frame has 44 bits besides its data, so 44 + 16 + 2 stuff bits make 62, and with
    // the intermission 65 per frame: 10 frames would count 650 bits.
    EXPECT_EQ(bits, frames * (62 + 3)); // 62 bits with its 2 stuff bits, 3 of intermission
}

TEST(LiveCommands, StatusAndInjectOnALoopbackNet) {
    ToolRun status = runTool({"status", "qelva0"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The packed version has the major number above bit 12, the minor in the next four bits and
    // the patch in the low byte: 0x5009 is 5.0.9.
    EXPECT_TRUE(contains(status.out, "driver        1.0.0 (0x1000)\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "library       5.0.9 (0x5009)\n")) << status.out;
    ToolRun json = runTool({"status", "--json", "0"});
    EXPECT_TRUE(contains(json.out, "\"libraryVersion\":\"5.0.9\"")) << json.out;
    // The loopback plug-in cannot change its bus state, so the refusal itself is tested, with exit
    // status 1 and the library's error named.
    ToolRun inject = runTool({"inject", "0", "state", "bus-off"});
    EXPECT_EQ(inject.status, 1);
    EXPECT_EQ(inject.err, "qelva inject: qelva0: cannot inject (not a virtual bus net?): "
                          "QELVA_NOT_SUPPORTED (I/O operation not supported by driver)\n");
}

TEST(LiveCommands, ANetNobodyServesIsReported) {
    for (const char *command : {"dump", "send", "gen", "status", "busload"}) {
        std::vector<std::string> arguments = {command, "qelva9"};
        // send needs a frame besides the net; without one, a usage error could come before the net
        // is opened.
        if (std::string(command) == "send")
            arguments.push_back("123#");
        // busload takes its nets with a bit rate. The messages below still name plain qelva9.
        if (std::string(command) == "busload")
            arguments[1] = "qelva9@500000";
        ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 1) << command;
        std::string prefix = std::string("qelva ") + command + ": ";
        // Only the first line is compared here. If there were no newline, npos + 1 would wrap to 0
        // and the empty text would fail the comparison.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                  prefix + "qelva9: cannot open: QELVA_NET_NOT_FOUND (CAN device not present)\n");
        // Where the nets were looked for, and how to see the search.
        EXPECT_TRUE(contains(run.err, prefix + "no device and no plug-in serves qelva9; plug-ins "
                                               "and their nets are configured in "))
            << run.err;
#ifdef _WIN32
        EXPECT_TRUE(contains(run.err, "the registry under HKEY_LOCAL_MACHINE\\Software\\Varnel\\"
                                      "QELVA\\Plugins"))
            << run.err;
#else
        EXPECT_TRUE(contains(run.err, "the registry file ")) << run.err;
        // Away from Windows the registry is a file, and the message must also say which variable
        // led to it.
        EXPECT_TRUE(contains(run.err, "tool_loopback.reg (from QELVA_REGISTRY)\n")) << run.err;
#endif
        EXPECT_TRUE(contains(run.err, prefix + "QELVA_TRACE=1 in the environment shows where "
                                               "the library looked and why\n"))
            << run.err;
    }
}

} // namespace

} // namespace qelva::test
