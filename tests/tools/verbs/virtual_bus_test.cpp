// The qelva program on the machine-wide virtual bus, each command in a
// process of its own: dump in one, send, gen and replay in others; a dump
// ended by SIGINT loses nothing; inject and status. Every test has a bus
// namespace of its own.
#include "../child_process.h"
#include "../live_fixture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>

namespace qelva::test {

using namespace qelva::tool;

namespace {

class VirtualBus : public ::testing::Test {
  protected:
    void SetUp() override {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string("tool_") + info->name();
        // A namespace is at most 64 characters: the test's number and the process.
        static int tests = 0;
        // The segments go to a runtime directory of the test's own.
        char runtime[] = "/tmp/qelva-tool-test.XXXXXX";
        runtime_ = mkdtemp(runtime) ? runtime : "";
        environment_ = {{"QELVA_REGISTRY", VIRTUAL_REGISTRY},
                        {"LD_LIBRARY_PATH", VIRTUAL_LIBRARY_DIR},
                        {"XDG_RUNTIME_DIR", runtime_},
                        {"QELVA_VIRTUAL_NAMESPACE",
                         "tool" + std::to_string(++tests) + "_" + std::to_string(getpid())}};
        ChildProcess probe = start({"status", "qelva0"}, "probe");
        int status = probe.wait();
        if (status != 0 && probe.err().find("QELVA_NET_NOT_FOUND") != std::string::npos)
            GTEST_SKIP() << "the virtual bus plug-in serves no nets in this build";
        ASSERT_EQ(status, 0) << probe.err();
    }

    // The bus keeps a net's segment after its last handle: this test's go with it.
    void TearDown() override {
        if (runtime_.empty())
            return;
        for (const auto &[name, value] : environment_)
            if (name == "QELVA_VIRTUAL_NAMESPACE")
                for (int net = 0; net < 256; ++net)
                    unlink(
                        (runtime_ + "/qelva-virtual." + value + "." + std::to_string(net)).c_str());
        rmdir(runtime_.c_str());
    }

    ChildProcess start(std::vector<std::string> arguments, const std::string &part) {
        arguments.insert(arguments.begin(), QELVA_PROGRAM);
        return ChildProcess(arguments, environment_, name_ + "_" + part + ".out",
                            name_ + "_" + part + ".err");
    }

    int run(std::vector<std::string> arguments, std::string *err = nullptr) {
        ChildProcess child = start(std::move(arguments), "run");
        int status = child.wait();
        if (err)
            *err = child.err();
        return status;
    }

    // Sends sync frames from other processes until the dump's log shows one.
    bool waitUntilLogged(const std::string &path) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (run({"send", "qelva0", "7FF#"}) != 0)
                return false;
            if (readFile(path).find("7FF#") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::string> framesOf(const std::string &path) {
        std::vector<std::string> frames;
        for (const std::string &frame : logFrames(readFile(path)))
            if (frame != "qelva0 7FF#")
                frames.push_back(frame);
        return frames;
    }

    std::string name_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::string runtime_;
};

TEST_F(VirtualBus, SendGenAndReplayInOtherProcessesReachAnInterruptedDump) {
    std::string log = name_ + ".log";
    ChildProcess dump = start({"dump", "-f", log, "qelva0"}, "dump");
    ASSERT_TRUE(waitUntilLogged(log));
    EXPECT_EQ(run({"send", "qelva0", "123#AA55", "1F334455#1122", "123#R5", "123##1AABB"}), 0);
    // About 20000 frames a second: a dump descheduled for a while still has
    // room in its queue (at full speed the bus drops what a full queue cannot take).
    constexpr int GENERATED = 3000;
    std::string err;
    EXPECT_EQ(run({"gen", "-g", "0.05", "-n", std::to_string(GENERATED), "-I", "i", "-L", "2", "-D",
                   "i", "qelva0"},
                  &err),
              0)
        << err;
    std::ofstream(name_ + "_input.log") << "(5.000000) can0 321#01\n(5.010000) can0 321#02\n";
    EXPECT_EQ(run({"replay", "-I", name_ + "_input.log", "qelva0=can0"}, &err), 0) << err;
    // Every frame is on its way into the dump's queue once the senders are
    // done; SIGINT then must not lose one of them.
    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_EQ(dump.err(), "");
    std::vector<std::string> frames = framesOf(log);
    ASSERT_EQ(frames.size(), size_t(4 + GENERATED + 2));
    EXPECT_EQ(frames[0], "qelva0 123#AA55");
    EXPECT_EQ(frames[3], "qelva0 123##5AABB");
    char last[64];
    std::snprintf(last, sizeof last, "qelva0 %03X#%02X%02X", (GENERATED - 1) % 0x800,
                  (GENERATED - 1) & 0xFF, (GENERATED - 1) >> 8 & 0xFF);
    EXPECT_EQ(frames[4 + GENERATED - 1], last);
    EXPECT_EQ(frames.back(), "qelva0 321#02");
    std::remove(log.c_str());
}

TEST_F(VirtualBus, InjectedStatesAndErrorsShowInDumpAndStatus) {
    std::string log = name_ + ".log";
    ChildProcess dump = start({"dump", "-e", "-f", log, "qelva0"}, "dump");
    ASSERT_TRUE(waitUntilLogged(log));
    std::string err;
    EXPECT_EQ(run({"inject", "--type", "stuff", "--segment", "crc-sequence", "--tx-errors", "8",
                   "qelva0", "error"},
                  &err),
              0)
        << err;
    EXPECT_EQ(run({"inject", "qelva0", "state", "bus-off"}, &err), 0) << err;
    EXPECT_EQ(run({"send", "qelva0", "123#00"}, &err), 1);
    EXPECT_TRUE(contains(err, "QELVA_CONTR_OFF_BUS")) << err;
    EXPECT_TRUE(contains(err, "qelva send: qelva0 is bus-off; on a virtual net 'qelva inject "
                              "qelva0 state ok' takes it back onto the bus\n"))
        << err;
    EXPECT_EQ(run({"inject", "qelva0", "state", "ok"}, &err), 0) << err;
    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    // The state is the net's: another process sees it.
    EXPECT_EQ(run({"inject", "qelva0", "state", "passive"}, &err), 0) << err;
    ChildProcess status = start({"status", "qelva0"}, "status");
    EXPECT_EQ(status.wait(), 0);
    EXPECT_TRUE(contains(status.out(), "controller    error passive\n")) << status.out();
    std::vector<std::string> frames = framesOf(log);
    bool errorEvent = false;
    bool stateEvent = false;
    for (const std::string &frame : frames) {
        // As SocketCAN error frames: a protocol violation, bus-off.
        errorEvent = errorEvent || frame.rfind("qelva0 20000088#0000840800000800", 0) == 0;
        stateEvent = stateEvent || frame.rfind("qelva0 200000C0#", 0) == 0;
    }
    EXPECT_TRUE(errorEvent && stateEvent) << readFile(log);
    std::remove(log.c_str());
}

TEST_F(VirtualBus, BusloadOfABusWithABitRate) {
    ChildProcess busload = start({"busload", "-n", "2", "qelva0@500000"}, "busload");
    std::string err;
    EXPECT_EQ(
        run({"gen", "-g", "1", "-n", "1000", "-I", "123", "-L", "2", "-D", "AA55", "0"}, &err), 0)
        << err;
    EXPECT_EQ(busload.wait(), 0) << busload.err();
    unsigned long long totalFrames = 0;
    for (const std::string &line : linesOf(busload.out())) {
        if (line.empty()) // canbusload's blank line after each second
            continue;
        unsigned long long frames = 0;
        unsigned long long bits = 0;
        unsigned long long payload = 0;
        unsigned long long dataPhase = 0;
        int percent = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), " qelva0@500000 %llu %llu %llu %llu %d%%", &frames,
                              &bits, &payload, &dataPhase, &percent),
                  5)
            << line;
        EXPECT_EQ(bits, frames * 65);
        totalFrames += frames;
    }
    EXPECT_GT(totalFrames, 0u);
}

} // namespace

} // namespace qelva::test
