// A real can-dev interface: the kernel's slcan driver on a pty whose other
// end is the adapter simulator (scripts/slcan-sim.py), started by the suite's
// slcan section with the interface up at 250 kbit/s as net 8. The tests steer
// the adapter through its control FIFO and read what the kernel told it.
#include "kernel_fixture.h"

#include "qelva_emu.h"

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qelva::test {
namespace {

constexpr uint32_t NET_SLCAN = 8;

class SlcanAdapter : public KernelNets {
  protected:
    void SetUp() override {
        KernelNets::SetUp();
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null, hence the empty fallback. An empty control path then skips the test before its
        // body runs.
        control = std::getenv("SLCAN_CONTROL") ? std::getenv("SLCAN_CONTROL") : "";
        log = std::getenv("SLCAN_LOG") ? std::getenv("SLCAN_LOG") : "";
        if (control.empty())
            GTEST_SKIP() << "no adapter simulator (the suite's slcan section starts it)";
    }
    // The temporary stream is flushed and closed at the end of the statement, so the line is on
    // its way when steer returns. The adapter may act on it later, which is why tests pause after
    // "pause".
    void steer(const std::string &line) { std::ofstream(control) << line << "\n"; }
    std::string heard() {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Polls the log every 10 ms, 200 times by default. The added newlines make it match whole
    // lines, the first one included: "S6" is not found in "S60" or in a line still being written.
    // The log is searched from its beginning, not from the moment of the call.
    bool heardLine(const std::string &line, int waitMs = 2000) {
        for (int i = 0; i < waitMs / 10; ++i) {
            if (("\n" + heard()).find("\n" + line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Paths of the control FIFO and of the log, not their contents.
    std::string control, log;
};

TEST_F(SlcanAdapter, BitRateIsSetThroughTheKernelAndRefusedValuesChangeNothing) {
    QelvaHandle handle = open(NET_SLCAN);
    uint32_t rate = 0;
    // Relies on the interface still running at 250 kbit/s, which is why the test sets that rate
    // again at its end.
    ASSERT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 250000u);
    ASSERT_EQ(canSetBaudrate(handle, 500000), QELVA_SUCCESS);
    EXPECT_TRUE(heardLine("S6")) << heard();
    ASSERT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 500000u);
    StatusRecord status{};
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS) << "up again after the change";
    EXPECT_NE(status.replyWordB & QELVA_SOCKETCAN_STATUS_BITTIMING, 0);

    EXPECT_EQ(canSetBaudrate(handle, 123456), QELVA_INVALID_PARAMETER)
        << "a rate the adapter does not have";
    ASSERT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 500000u) << "nothing changed";
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS) << "and still up";

    // The same change through the extended call: 1000000 must show up at the adapter as S8 and be
    // read back by the matching getter.
    QelvaBaudrateX x{0, 1000000, 0, {}};
    ASSERT_EQ(canSetBaudrateX(handle, &x), QELVA_SUCCESS);
    EXPECT_TRUE(heardLine("S8")) << heard();
    QelvaBaudrateX back{};
    ASSERT_EQ(canGetBaudrateX(handle, &back), QELVA_SUCCESS);
    EXPECT_EQ(back.arbitrationRate, 1000000u);
    EXPECT_EQ(back.mode, 0u);
    // The listen-only flag travels in the same word as the rate, so the getter must return 125000
    // with LOM_FLAG still set.
    ASSERT_EQ(canSetBaudrate(handle, 125000 | LOM_FLAG), QELVA_SUCCESS);
    EXPECT_TRUE(heardLine("L")) << "opened listen-only: " << heard();
    ASSERT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 125000u | LOM_FLAG);
    ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
    EXPECT_NE(status.replyWordB & QELVA_SOCKETCAN_STATUS_LISTEN_ONLY, 0);
    // A rate without LOM_FLAG has to clear listen-only as well. It also puts back the rate the
    // test found at its start.
    ASSERT_EQ(canSetBaudrate(handle, 250000), QELVA_SUCCESS);
    ASSERT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 250000u) << "listen-only off again";
}

TEST_F(SlcanAdapter, FramesBothWays) {
    QelvaHandle handle = open(NET_SLCAN);
    admitAll(handle);
    // After t come three identifier digits, a length and the data: 123, 2, AA BB. After T come
    // eight identifier digits: 1ABCDEF0, 1, FF. The handle admits everything before the first is
    // sent.
    steer("send t1232AABB");
    steer("send T1ABCDEF01FF");
    FrameRecord got[2];
    int32_t count = 2, more = 0;
    ASSERT_EQ(canRead(handle, got, &count, nullptr), QELVA_SUCCESS);
    // The first read may return one frame or both. With one, the second read fills the next slot;
    // with both, more stays 0, so the sum is 2 either way.
    if (count == 1) {
        more = 1;
        ASSERT_EQ(canRead(handle, got + 1, &more, nullptr), QELVA_SUCCESS);
    }
    ASSERT_EQ(count + more, 2);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_EQ(got[0].len, 2);
    EXPECT_EQ(got[0].data[1], 0xBB);
    EXPECT_EQ(got[1].id, EXTENDED_ID_FLAG | 0x1ABCDEF0u);
    FrameRecord out{0x321, 2, {}, {0x11, 0xFF}};
    count = 1;
    ASSERT_EQ(canWrite(handle, &out, &count, nullptr), QELVA_SUCCESS);
    EXPECT_TRUE(heardLine("t321211FF")) << heard();
}

TEST_F(SlcanAdapter, ControllerStatesArriveAsEventsAndInTheStatus) {
    QelvaHandle handle = open(NET_SLCAN);
    admitEvents(handle);
    // Each line the adapter sends carries a state letter and two three-digit counters: "sw100050"
    // is warn with 100 received and 050 transmitted errors. The last row returns the controller to
    // ok.
    struct {
        const char *adapterSays;
        const char *event;
        uint8_t state, rx, tx;
    } const cases[] = {
        {"sw100050", "Controller warn", CONTROLLER_STATE_WARN, 100, 50},
        {"sp130050", "Controller error passive", CONTROLLER_STATE_ERROR_PASSIVE, 130, 50},
        {"sa010020", "Controller ok", CONTROLLER_STATE_OK, 10, 20},
    };
    for (const auto &c : cases) {
        steer(std::string("send ") + c.adapterSays);
        FrameRecord event{};
        int32_t count = 1;
        // Waiting for the event first makes sure the new state has reached the plug-in before
        // canStatus is asked for it.
        ASSERT_EQ(canRead(handle, &event, &count, nullptr), QELVA_SUCCESS) << c.adapterSays;
        EXPECT_EQ(eventText(event), c.event);
        StatusRecord status{};
        ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
        EXPECT_EQ(status.replyBytes[0], c.state) << c.adapterSays;
        EXPECT_EQ(status.replyBytes[1], c.rx);
        EXPECT_EQ(status.replyBytes[2], c.tx);
    }
}

TEST_F(SlcanAdapter, AFullTransmitQueueWaitsUpToTheTimeoutThenSaysSo) {
    QelvaHandle handle = open(NET_SLCAN, 0, 64, 1000, 300);
    steer("pause");
    // Gives the simulator time to stop reading, so that the queue really fills.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    static FrameRecord frames[4000];
    for (FrameRecord &frame : frames)
        frame = FrameRecord{0x7, 8, {}, {1, 2, 3, 4, 5, 6, 7, 8}};
    int32_t count = 4000;
    auto start = std::chrono::steady_clock::now();
    // canWrite replaces count with the number of frames it took. Some fit before the queue was
    // full, so it must end strictly between 0 and 4000.
    QelvaResult result = canWrite(handle, frames, &count, nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    // Resumed before the checks, so the adapter runs again whatever they find.
    steer("resume");
    EXPECT_EQ(result, QELVA_TX_TIMEOUT);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 4000);
    // The timeout given to open is 300 ms; the 10 ms of slack allows for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
}

TEST_F(SlcanAdapter, AnOverlappedWriteWaitsForRoomAndCompletesLater) {
    QelvaHandle handle = open(NET_SLCAN, 0, 64, 1000, 5000);
    steer("pause");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    static FrameRecordX frames[600];
    for (FrameRecordX &frame : frames) {
        frame = FrameRecordX{};
        frame.id = 0x9;
        frame.len = 1;
    }
    _OVERLAPPED record{};
    // A manual-reset event, not signalled at first. It stays signalled after the wait below, so
    // the later call that asks for the result with waiting still finds it set.
    record.hEvent = qelvaos_CreateEventA(nullptr, 1, 0, nullptr);
    int32_t count = 600;
    // A pending write reports 0 in count; the total comes later through moved. The record must
    // stay in place until the write completes.
    ASSERT_EQ(canWriteX(handle, frames, &count, &record), QELVA_IO_PENDING);
    EXPECT_EQ(count, 0);
    int32_t moved = -1;
    // The last argument 0 asks without waiting, so a write still held up by the pause gives
    // QELVA_IO_INCOMPLETE.
    EXPECT_EQ(canGetOverlappedResultX(handle, &record, &moved, 0), QELVA_IO_INCOMPLETE);
    steer("resume");
    EXPECT_EQ(qelvaos_WaitForSingleObject(record.hEvent, 10000), 0u);
    ASSERT_EQ(canGetOverlappedResultX(handle, &record, &moved, 1), QELVA_SUCCESS);
    EXPECT_EQ(moved, 600) << "every frame, those sent at once included";
    qelvaos_CloseHandle(record.hEvent);
}

TEST_F(SlcanAdapter, CloseReleasesAWriteWaitingForRoom) {
    QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
    ASSERT_EQ(canOpen(NET_SLCAN, 0, 64, 64, 0xFFFFFFFF, 100, &handle), QELVA_SUCCESS);
    steer("pause");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The start value means that canWrite has not returned yet, since the writer stores a result
    // only afterwards. It is atomic because both threads use it.
    std::atomic<QelvaResult> result{0xFFFFFFFF};
    std::thread writer([&] {
        static FrameRecord frames[4000];
        for (FrameRecord &frame : frames)
            frame = FrameRecord{0x8, 0, {}, {}};
        int32_t count = 4000;
        result = canWrite(handle, frames, &count, nullptr);
    });
    // Long enough for the writer to fill the queue and block; closing sooner could miss the
    // waiting write this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "still waiting for room";
    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);
    // The join ends only if canClose released the writer. The adapter resumes after it, so room in
    // the queue cannot be what ended the write.
    writer.join();
    steer("resume");
    EXPECT_EQ(result.load(), QELVA_HANDLE_FORCED_CLOSE);
}

TEST_F(SlcanAdapter, ADownInterfaceIsAControllerThatIsOff) {
    QelvaHandle handle = open(NET_SLCAN);
    ASSERT_EQ(std::system("ip link set can0 down"), 0);
    StatusRecord status{};
    // The record is filled in even though the call reports an error, so the cleared UP bit can be
    // read from it.
    EXPECT_EQ(canStatus(handle, &status), QELVA_WRONG_DEVICE_STATE);
    EXPECT_EQ(status.replyWordB & QELVA_SOCKETCAN_STATUS_UP, 0);
    FrameRecord frame{0x1, 0, {}, {}};
    int32_t count = 1;
    EXPECT_EQ(canWrite(handle, &frame, &count, nullptr), QELVA_WRONG_DEVICE_STATE);
    EXPECT_EQ(count, 0);
    // Later tests use the same interface, so it has to be up again.
    ASSERT_EQ(std::system("ip link set can0 up"), 0);
}

} // namespace
} // namespace qelva::test
