// One process's handles on a virtual net: the record formats, the filter,
// own reception, loss, timeouts, status, commands, a close that releases a
// blocked reader, overlapped requests, and segments that are refused.
#include "virtual_fixture.h"

#include "qelva_emu.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace qelva::test {
namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class Handles : public VirtualBus {};

// Sends one frame by canSend and one by canSendX, then reads the first as a FrameRecordT and the
// second as a FrameRecordX, so a frame need not be read in the format it was sent in. The
// timestamp must come from the same clock that the sender's handle read beforehand.
TEST_F(Handles, FramesCrossInEveryRecordFormatWithSharedTimestamps) {
    constexpr uint32_t NET = 20;
    QelvaHandle sender = open(NET);
    QelvaHandle receiver = openReceiver(NET);
    // Read before anything is sent, so it is a lower bound for the receive timestamp checked
    // below.
    uint64_t before = 0;
    ASSERT_EQ(canIoctl(sender, 7, &before), QELVA_SUCCESS);
    FrameRecord plain = frame(0x123, 7, 8);
    int32_t n = 1;
    ASSERT_EQ(canSend(sender, &plain, &n), QELVA_SUCCESS);
    FrameRecordX x{};
    x.id = EXTENDED_ID_FLAG | 0x1ABCDEF;
    // In CAN FD a length code of 15 means 64 data bytes, not 15, which is why the loop fills 64
    // and the comparison below covers 64.
    x.len = 15;
    x.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
    for (int i = 0; i < 64; ++i)
        x.data[i] = static_cast<uint8_t>(i);
    n = 1;
    ASSERT_EQ(canSendX(sender, &x, &n), QELVA_SUCCESS);

    FrameRecordT gotT{};
    // n goes in as the room in the buffer and comes back as the number of records, so it is set
    // again before each call.
    n = 1;
    ASSERT_EQ(canReadT(receiver, &gotT, &n, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(gotT.id, 0x123u);
    EXPECT_EQ(gotT.len, 8);
    // The cast comes before the shift because shifting a 32-bit value by 32 bits is undefined.
    // High 1 and low 5 give 4294967301.
    uint64_t stamp = (uint64_t)gotT.timestampHigh << 32 | gotT.timestampLow;
    EXPECT_GE(stamp, before);
    FrameRecordX gotX{};
    n = 1;
    ASSERT_EQ(canReadX(receiver, &gotX, &n, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(gotX.id, x.id);
    EXPECT_EQ(gotX.flags, x.flags);
    EXPECT_EQ(std::memcmp(gotX.data, x.data, 64), 0);
    uint64_t frequency = 0;
    ASSERT_EQ(canIoctl(receiver, 8, &frequency), QELVA_SUCCESS);
    EXPECT_EQ(frequency, 1000000u);
}

// Three handles with different modes and filters watch the same five frames, and the counter in
// each frame tells which ones got through.
TEST_F(Handles, FilterOwnReceptionAndListenOnly) {
    constexpr uint32_t NET = 21;
    QelvaHandle own = open(NET, QELVA_VIRTUAL_MODE_OWN_RECEPTION, 16, 0);
    QelvaHandle plain = open(NET, 0, 16, 0);
    QelvaHandle listener = open(NET, QELVA_VIRTUAL_MODE_LISTEN_ONLY, 16, 0);
    FrameRecord none[4];
    int32_t n = 4;
    EXPECT_EQ(canTake(plain, none, &n), QELVA_NO_ID_ENABLED); // a new handle admits nothing
    ASSERT_EQ(canIdAdd(own, 0x100), QELVA_SUCCESS);
    ASSERT_EQ(canIdAdd(plain, 0x100), QELVA_SUCCESS);
    uint32_t count = 16;
    ASSERT_EQ(canIdRegionAdd(listener, EXTENDED_ID_FLAG | 0x1000, &count), QELVA_SUCCESS);
    count = 0x100; // cut at the end of the 11-bit space
    ASSERT_EQ(canIdRegionAdd(plain, 0x780, &count), QELVA_SUCCESS);
    // The call writes back how many identifiers it took: 0x780 to 0x7FF is 0x80 of the 0x100 asked
    // for.
    EXPECT_EQ(count, 0x80u);

    // Frames 3 and 5 have the extended flag, which makes them different identifiers: frame 5
    // shares its low bits with 0x100, yet no filter here admits it.
    FrameRecord sent[] = {frame(0x100, 1), frame(0x101, 2), frame(EXTENDED_ID_FLAG | 0x1005, 3),
                          frame(0x7FF, 4), frame(0x100 | EXTENDED_ID_FLAG, 5)};
    n = 5;
    ASSERT_EQ(canSend(own, sent, &n), QELVA_SUCCESS);
    EXPECT_EQ(n, 5);
    // own gets its own frame 1 back through its mode. plain admits 0x100 and the range from 0x780,
    // hence frames 1 and 4. listener admits extended 0x1000 to 0x100F, hence only frame 3.
    struct Case {
        QelvaHandle handle;
        std::vector<uint32_t> counters;
    } cases[] = {{own, {1}}, {plain, {1, 4}}, {listener, {3}}};
    for (const Case &c : cases) {
        FrameRecord got[8];
        n = 8;
        ASSERT_EQ(canTake(c.handle, got, &n), QELVA_SUCCESS);
        std::vector<uint32_t> counters;
        for (int32_t i = 0; i < n; ++i)
            counters.push_back(counterOf(got[i]));
        EXPECT_EQ(counters, c.counters);
    }
    // A listen-only handle is refused, and n falls from 1 to 0 to say that nothing was sent.
    n = 1;
    EXPECT_EQ(canSend(listener, sent, &n), QELVA_ERROR_LOM);
    EXPECT_EQ(n, 0);
    // plain still has its range from 0x780, so the take below succeeds with n 0, where the handle
    // without any identifier gave QELVA_NO_ID_ENABLED.
    ASSERT_EQ(canIdDelete(plain, 0x100), QELVA_SUCCESS);
    n = 1;
    ASSERT_EQ(canSend(own, sent, &n), QELVA_SUCCESS);
    n = 8;
    ASSERT_EQ(canTake(plain, none, &n), QELVA_SUCCESS);
    EXPECT_EQ(n, 0);
}

// Six frames go to a queue of four: counters 0 to 3 stay, 4 and 5 are dropped. The loss shows up
// in the status, in the statistics and once as a read result.
TEST_F(Handles, FullQueueDropsTheNewestCountsAndReportsOnce) {
    constexpr uint32_t NET = 22;
    QelvaHandle sender = open(NET);
    QelvaHandle receiver = openReceiver(NET, 0, 4, 0);
    FrameRecord sent[6];
    for (uint32_t i = 0; i < 6; ++i)
        sent[i] = frame(0x10, i);
    int32_t n = 6;
    ASSERT_EQ(canSend(sender, sent, &n), QELVA_SUCCESS);
    StatusRecord status{};
    // Status and statistics are read before any take, while the queue is still full. Neither uses
    // up the loss report, which the first take below still gets.
    ASSERT_EQ(canStatus(receiver, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.driverVersion, 0x1000);
    EXPECT_EQ(status.replyWordA, 4);
    EXPECT_EQ(status.replyComposite, 2u);
    QelvaVirtualStats stats{};
    ASSERT_EQ(canIoctl(receiver, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.rxQueued, 4u);
    EXPECT_EQ(stats.rxCapacity, 4u);
    EXPECT_EQ(stats.rxDropped, 2u);
    EXPECT_EQ(stats.handles, 2u);
    EXPECT_EQ(stats.framesOnBus, 6u);
    // Only a floor, 264 bits for the six frames.
    EXPECT_GT(stats.bitsOnBus, 6u * 44);
    FrameRecord got[8];
    n = 8;
    // The loss is reported by a call that delivers no frames. The queued ones stay and come with
    // the next take, so a caller has to go on reading after this result.
    EXPECT_EQ(canTake(receiver, got, &n), QELVA_MESSAGE_LOST);
    EXPECT_EQ(n, 0);
    n = 8;
    ASSERT_EQ(canTake(receiver, got, &n), QELVA_SUCCESS);
    ASSERT_EQ(n, 4);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(counterOf(got[i]), i); // the oldest were kept
}

TEST_F(Handles, ReadTimesOutAndCloseReleasesABlockedReader) {
    constexpr uint32_t NET = 23;
    QelvaHandle quick = openReceiver(NET, 0, 16, 20);
    FrameRecord got{};
    int32_t n = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(canRead(quick, &got, &n, nullptr), QELVA_RX_TIMEOUT);
    // The timeout is 20 ms; the check accepts 1 ms less.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    // Nothing is sent on this net and the handle waits without limit, so only the close can end
    // the read.
    QelvaHandle blocked = openHandle(NET, 0, 16, FOREVER);
    admitAll(blocked);
    // Written by the reader thread and read here only after join, which orders the two accesses,
    // so it needs no atomic.
    QelvaResult result = 0;
    std::thread reader([&] {
        FrameRecord record{};
        int32_t count = 1;
        result = canRead(blocked, &record, &count, nullptr);
    });
    // Gives the reader time to get into canRead, so that the close meets a read that is already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(canClose(blocked), QELVA_SUCCESS);
    reader.join();
    EXPECT_EQ(result, QELVA_HANDLE_FORCED_CLOSE);
}

TEST_F(Handles, CommandsCheckTheirArguments) {
    constexpr uint32_t NET = 24;
    QelvaHandle handle = openReceiver(NET, 0, 16, 0);
    EXPECT_EQ(canSetBaudrate(handle, 5), QELVA_INVALID_PARAMETER);
    uint32_t unknown = 0;
    EXPECT_EQ(canIoctl(handle, 0x8105, &unknown), QELVA_NOT_SUPPORTED);
    QelvaVirtualInject bad{9, 0, {0, 0}};
    EXPECT_EQ(canIoctl(handle, QELVA_VIRTUAL_CMD_INJECT, &bad), QELVA_INVALID_PARAMETER);
    QelvaVirtualInject badState{QELVA_VIRTUAL_INJECT_STATE, 0x41, {0, 0}};
    EXPECT_EQ(canIoctl(handle, QELVA_VIRTUAL_CMD_INJECT, &badState), QELVA_INVALID_PARAMETER);
    QelvaHandle other = nullptr;
    // These two calls each differ in one argument from canOpen(net, 0, 16, 16, 0, 0), which opens
    // a handle, so that argument must be the cause of the refusal.
    EXPECT_EQ(canOpen(NET, 0x80, 16, 16, 0, 0, &other), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(canOpen(NET, 0, 16, 100000, 0, 0, &other), QELVA_INVALID_PARAMETER);
}

// A state injected through one handle reaches another handle as an event, and it decides what the
// injecting handle's sends return. The state stays until the next injection replaces it.
TEST_F(Handles, InjectedStatesGiveTheDeviceResultsAndEvents) {
    constexpr uint32_t NET = 25;
    QelvaHandle handle = openReceiver(NET, 0, 16, 0);
    QelvaHandle sender = open(NET);
    struct Case {
        uint32_t state;
        QelvaResult send;
    } cases[] = {{CONTROLLER_STATE_ERROR_PASSIVE, QELVA_CONTR_ERR_PASSIVE},
                 {CONTROLLER_STATE_BUS_OFF, QELVA_CONTR_OFF_BUS},
                 {CONTROLLER_STATE_WARN, QELVA_SUCCESS},
                 {CONTROLLER_STATE_OK, QELVA_SUCCESS}};
    for (const Case &c : cases) {
        QelvaVirtualInject inject{QELVA_VIRTUAL_INJECT_STATE, c.state, {0, 0}};
        ASSERT_EQ(canIoctl(sender, QELVA_VIRTUAL_CMD_INJECT, &inject), QELVA_SUCCESS);
        FrameRecord record = frame(0x1, 0);
        int32_t n = 1;
        EXPECT_EQ(canSend(sender, &record, &n), c.send);
        FrameRecord events[4];
        n = 4;
        // Each case must empty the queue, or its records would be counted in the next one. The
        // state event comes first because it was injected before the send.
        ASSERT_EQ(canTake(handle, events, &n), QELVA_SUCCESS);
        ASSERT_GE(n, 1);
        EXPECT_EQ(events[0].id, EVENT_CONTROLLER_STATE);
        EXPECT_EQ(events[0].data[1], c.state);
        // Error passive and bus off refuse the frame, leaving the event alone; warn and OK let it
        // through, making two records.
        EXPECT_EQ(n, c.send == QELVA_SUCCESS ? 2 : 1);
    }
    QelvaVirtualInject error{QELVA_VIRTUAL_INJECT_ERROR_FRAME, 0x080083, {0, 0}};
    ASSERT_EQ(canIoctl(sender, QELVA_VIRTUAL_CMD_INJECT, &error), QELVA_SUCCESS);
    // The loop has emptied the queue, so the event read here is the one from the error frame.
    FrameRecord event{};
    ASSERT_EQ(canReadEvent(handle, &event, nullptr), QELVA_SUCCESS);
    EventFormatState state{};
    char text[128];
    ASSERT_EQ(canFormatEvent(&event, &state, text, sizeof text), QELVA_SUCCESS);
    EXPECT_STREQ(text, "Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:8");
}

// ---- overlapped requests ------------------------------------------------

struct Overlapped {
    _OVERLAPPED record{};
    // As in the Win32 call, the second argument asks for a manual-reset event: a wait that finds
    // it set leaves it set, so it can be tested and then used again to collect the result.
    Overlapped() { record.hEvent = qelvaos_CreateEventA(nullptr, 1, 0, nullptr); }
    // A request completes through this record and its event, so it must have ended before the
    // object goes out of scope.
    ~Overlapped() { qelvaos_CloseHandle(record.hEvent); }
    // With the default of 0 this only polls; a longer time is for requests that another thread or
    // process completes.
    bool signalled(uint32_t ms = 0) {
        return qelvaos_WaitForSingleObject(record.hEvent, ms) == QELVAOS_WAIT_OBJECT_0;
    }
};

// A read with no frames waiting is left pending, another process's send completes it, and then the
// same record serves a second read that finds its frames already there.
TEST_F(Handles, OverlappedReadCompletesFromAnotherProcessesSend) {
    constexpr uint32_t NET = 26;
    QelvaHandle receiver = openReceiver(NET, 0, 64, FOREVER);
    Overlapped request;
    FrameRecordT got[4] = {};
    int32_t n = 4;
    ASSERT_EQ(canReadT(receiver, got, &n, &request.record), QELVA_IO_PENDING);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(request.signalled());
    // A last argument of 0 only asks and gets QELVA_IO_INCOMPLETE; the 1 used further down waits
    // for the end.
    EXPECT_EQ(canGetOverlappedResultT(receiver, &request.record, &n, 0), QELVA_IO_INCOMPLETE);
    Peer sender({"send", std::to_string(NET), "0x40", "3", "3"});
    ASSERT_EQ(sender.readLine(), "ready");
    EXPECT_EQ(sender.readLine(), "sent");
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_TRUE(request.signalled(5000));
    ASSERT_EQ(canGetOverlappedResultT(receiver, &request.record, &n, 1), QELVA_SUCCESS);
    // The request had room for four and completes with three; it does not hold out for a full
    // buffer. The peer counts its identifiers up from 0x40, so the third is 0x42.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(got[2].id, 0x42u);

    // Frames already there: the request completes at once, and is collected as well.
    Peer again({"send", std::to_string(NET), "0x40", "2", "2"});
    EXPECT_EQ(again.readLine(), "ready");
    EXPECT_EQ(again.readLine(), "sent");
    // Collecting the first result left 3 in n, so the room is stated again for the new request.
    n = 4;
    ASSERT_EQ(canReadT(receiver, got, &n, &request.record), QELVA_SUCCESS);
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(request.signalled());
    ASSERT_EQ(canGetOverlappedResultT(receiver, &request.record, &n, 0), QELVA_SUCCESS);
    EXPECT_EQ(n, 2);
}

TEST_F(Handles, OverlappedReadEndsWhenTheHandleCloses) {
    constexpr uint32_t NET = 27;
    nets.push_back(NET);
    QelvaHandle receiver = openHandle(NET, 0, 64, FOREVER);
    admitAll(receiver);
    Overlapped request;
    FrameRecord got{};
    int32_t n = 1;
    ASSERT_EQ(canRead(receiver, &got, &n, &request.record), QELVA_IO_PENDING);
    ASSERT_EQ(canClose(receiver), QELVA_SUCCESS);
    EXPECT_TRUE(request.signalled(5000));
    // The handle is gone and can no longer be passed to canGetOverlappedResult, so the outcome is
    // read from the record itself.
    EXPECT_EQ(request.record.Internal, QELVA_HANDLE_FORCED_CLOSE);
}

TEST_F(Handles, OverlappedWriteWaitsForRoomOnTheWire) {
    constexpr uint32_t NET = 28;
    // Opened before the bit rate is set, so the bit-rate event is the first record in its queue.
    QelvaHandle receiver = openReceiver(NET, 0, 64, 0);
    // A slow wire and a transmit queue of 2: the write completes as the wire drains.
    QelvaHandle sender = open(NET, 0, 16, 1000, 2, 5000);
    ASSERT_EQ(canSetBaudrate(sender, 20000), QELVA_SUCCESS); // about 2.5 ms a frame
    FrameRecord sent[6];
    for (uint32_t i = 0; i < 6; ++i)
        sent[i] = frame(0x55, i, 8);
    Overlapped request;
    int32_t n = 6;
    // Six frames cannot fit a transmit queue of two, so the write stays pending and reports 0
    // until the rest have found room.
    ASSERT_EQ(canWrite(sender, sent, &n, &request.record), QELVA_IO_PENDING);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(canGetOverlappedResult(sender, &request.record, &n, 1), QELVA_SUCCESS);
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(request.signalled());
    // The receiver gets them when their transmission ends.
    FrameRecord got[8];
    int32_t total = 0;
    // The write is complete once the last frames are accepted, which can be before they have left
    // the wire, so the receiver polls. 500 tries with 2 ms pauses give it at least a second.
    for (int tries = 0; tries < 500 && total < 7; ++tries) {
        // Only the rest of got is offered: after 3 records, n is 5 and the take writes from
        // got[3].
        n = 8 - total;
        ASSERT_EQ(canTake(receiver, got + total, &n), QELVA_SUCCESS);
        total += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(total, 7); // the bit-rate event and six frames
    EXPECT_EQ(got[0].id, EVENT_BITRATE);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(counterOf(got[i + 1]), i);
}

// ---- segments that are refused ------------------------------------------

TEST_F(Handles, SegmentsOfAnotherVersionSizeOrOwnerAreRefused) {
    // Files are made by hand where the library expects its segments. Nets 17, 18 and 19 share the
    // same values but for one: the second word, the size or the mode, so each tests one check
    // alone.
    struct Case {
        uint32_t net;
        const char *what;
        size_t size;
        uint32_t word0, word1;
        mode_t mode;
    } cases[] = {
        {16, "garbage", 4096, 0x12345678, 1, 0600},
        {17, "other version", 11305344, 0x53425651, 99, 0600},
        {18, "other size", 8192, 0x53425651, 1, 0600},
        {19, "open to others", 11305344, 0x53425651, 1, 0666},
    };
    for (const Case &c : cases) {
        std::string name = segmentPath(c.net);
        // Noted before the file is made, because a failed ASSERT returns from the test at once.
        nets.push_back(c.net);
        // O_EXCL makes a file left over from elsewhere an error instead of a silent reuse. The ::
        // is needed to reach the system call past the fixture's own open.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        ASSERT_GE(fd, 0) << c.what;
        // The umask cuts the mode given to open, for example 0666 to 0644 under 022, so it is set
        // again here.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        uint32_t words[2] = {c.word0, c.word1};
        ASSERT_EQ(pwrite(fd, words, sizeof words, 0), (ssize_t)sizeof words);
        close(fd);
        QelvaHandle handle = nullptr;
        EXPECT_EQ(canOpen(c.net, 0, 16, 16, 0, 0, &handle), QELVA_INVALID_HARDWARE) << c.what;
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE) << c.what;
    }
}

// A reader that keeps up spins on its ring, one that falls idle sleeps, and
// the sender changes the reader's word for frames only while it sleeps:
// pauses shorter and longer than the spin put the reader in every state as
// frames come. Not one frame may be missed or come out of order.
TEST_F(Handles, AReaderWokenFromSpinningOrSleepingMissesNoFrame) {
    constexpr uint32_t NET = 30;
    // With nothing taken, the writer sends counters 0 to 2047 and then waits. At most 2048 frames
    // are outstanding in a ring of 4096, so a missing frame cannot be blamed on a full queue.
    constexpr uint32_t FRAMES = 20000, AHEAD = 2048; // the sender stays within the ring
    constexpr int PAUSES_US[] = {0, 5, 40, 1000};
    QelvaHandle sender = open(NET, 0, 256, 1000, 64, 5000);
    QelvaHandle receiver = openReceiver(NET, 0, 4096, 5000);
    std::atomic<uint32_t> taken{0};
    // Either thread sets it and both loops test it, so that neither goes on waiting for the other
    // after a failure.
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < FRAMES && !failed.load(); ++i) {
            while (i - taken.load() >= AHEAD && !failed.load())
                std::this_thread::yield();
            FrameRecord record = frame(0x100, i);
            int32_t n = 1;
            if (canSend(sender, &record, &n) != QELVA_SUCCESS || n != 1)
                failed.store(true);
            // Every 61st frame is followed by the next pause in turn: 0 gives 0 us, 61 gives 5,
            // 122 gives 40, 183 gives 1000, and 244 starts over.
            if (i % 61 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(PAUSES_US[i / 61 % 4]));
        }
    });
    uint32_t expected = 0;
    while (expected < FRAMES && !failed.load()) {
        FrameRecord got[64];
        int32_t n = 64;
        QelvaResult result = canRead(receiver, got, &n, nullptr);
        if (result != QELVA_SUCCESS) {
            ADD_FAILURE() << "read gave 0x" << std::hex << result << std::dec << " after "
                          << expected << " frames";
            failed.store(true);
            break;
        }
        for (int32_t i = 0; i < n; ++i)
            if (counterOf(got[i]) != expected++) {
                // expected has already moved on in the comparison, so the counter that was due is
                // one less.
                ADD_FAILURE() << "frame " << counterOf(got[i]) << " where " << expected - 1
                              << " was due";
                failed.store(true);
            }
        // Published only after the whole batch has been checked; this is what lets a waiting
        // writer go on.
        taken.store(expected);
    }
    writer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(expected, FRAMES);
}

} // namespace
} // namespace qelva::test
