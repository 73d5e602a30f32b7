// The plug-in inside a kernel with SocketCAN, against the kernel's own raw
// sockets: frames both ways in the three formats with the kernel's receive
// times, own reception, filters against the kernel's, FD, error frames as
// events, vxcan, waits released by close, overlapped requests, loss, and
// refusals with nothing changed.
#include "kernel_fixture.h"

#include "qelva_emu.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <linux/can/error.h>
#include <set>
#include <thread>

namespace qelva::test {
namespace {

// Each refusal must give its own result code and also overwrite the caller's handle with the
// invalid value.
TEST_F(KernelNets, OpensOnlyServableInterfaces) {
    struct {
        const char *intent;
        uint32_t net;
        QelvaResult expected;
    } const cases[] = {
        {"no such interface", NET_MISSING, QELVA_NET_NOT_FOUND},
        {"interface down", NET_DOWN, QELVA_WRONG_DEVICE_STATE},
        {"FD asked for on a classic MTU", NET_CLASSIC_MTU, QELVA_NOT_SUPPORTED},
        {"a net nobody serves", 200, QELVA_NET_NOT_FOUND},
    };
    for (const auto &c : cases) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(canOpen(c.net, 0, 64, 64, 100, 100, &handle), c.expected) << c.intent;
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE) << c.intent;
    }
    QelvaHandle handle = nullptr;
    // Uses a net that opens with mode 0, so the refusal can only come from the mode bits.
    EXPECT_EQ(canOpen(NET_VCAN, 0x80, 64, 64, 100, 100, &handle), QELVA_INVALID_PARAMETER)
        << "unknown mode bits";
}

// The watcher is a second raw socket on the same interface. It sees the same frames as the handle,
// so its kernel timestamp is the reference for the time in the record.
TEST_F(KernelNets, ReceivesWhatTheKernelCarriesWithItsReceiveTime) {
    QelvaHandle handle = open(NET_VCAN);
    admitAll(handle);
    RawSocket peer("vcan0"), watcher("vcan0");
    // The first three columns describe the frame sent, the last two the record expected. In the
    // row with len8 13, the frame has 8 bytes and the record must show code 13.
    struct {
        canid_t id;
        uint8_t len, len8;
        uint32_t word;
        uint8_t code;
    } const cases[] = {
        {0x123, 2, 0, 0x123, 2},
        {CAN_EFF_FLAG | 0x1ABCDE0, 8, 0, EXTENDED_ID_FLAG | 0x1ABCDE0, 8},
        {0x7FF | CAN_RTR_FLAG, 3, 0, 0x7FF, REMOTE_FLAG | 3},
        {0x001, 8, 13, 0x001, 13},
        {0x000, 0, 0, 0x000, 0},
    };
    for (const auto &c : cases) {
        can_frame frame{};
        frame.can_id = c.id;
        frame.len = c.len;
        frame.len8_dlc = c.len8;
        for (int i = 0; i < 8; ++i)
            frame.data[i] = static_cast<uint8_t>(0x11 * (i + 1));
        canfd_frame fd{};
        // The frame is built as a can_frame because only that struct names len8_dlc, then laid
        // over the front of the larger struct that send takes. The 16 bytes sent keep it intact.
        std::memcpy(&fd, &frame, sizeof frame);
        peer.send(fd, CAN_MTU);
        canfd_frame seen;
        size_t size;
        uint64_t kernelTime;
        ASSERT_TRUE(watcher.receive(seen, size, kernelTime));
        FrameRecordT record{};
        int32_t count = 1;
        ASSERT_EQ(canReadT(handle, &record, &count, nullptr), QELVA_SUCCESS);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(record.id, c.word);
        EXPECT_EQ(record.len, c.code);
        // Remote frames have a length but no data to compare.
        size_t bytes = (c.id & CAN_RTR_FLAG) ? 0 : c.len;
        EXPECT_EQ(0, std::memcmp(record.data, frame.data, bytes));
        // The record splits the 64-bit time into two 32-bit halves, joined here before the
        // comparison.
        EXPECT_EQ((uint64_t(record.timestampHigh) << 32) | record.timestampLow, kernelTime)
            << "the kernel's receive time, in microseconds";
    }
}

TEST_F(KernelNets, SendsExactlyTheRecordsFrames) {
    QelvaHandle handle = open(NET_VCAN);
    RawSocket watcher("vcan0");
    // The last record has code 9: it must go out with a length of 8 bytes and the code beside it.
    // The remote record must keep its length 2 although it carries no data.
    FrameRecord records[] = {
        {0x321, 4, {}, {1, 2, 3, 4}},
        {EXTENDED_ID_FLAG | 0x10000, 8, {}, {8, 7, 6, 5, 4, 3, 2, 1}},
        {0x100, REMOTE_FLAG | 2, {}, {}},
        {0x200, 9, {}, {9, 9, 9, 9, 9, 9, 9, 9}},
    };
    int32_t count = 4;
    ASSERT_EQ(canWrite(handle, records, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(count, 4);
    canid_t ids[] = {0x321, CAN_EFF_FLAG | 0x10000, 0x100 | CAN_RTR_FLAG, 0x200};
    uint8_t lens[] = {4, 8, 2, 8};
    for (int i = 0; i < 4; ++i) {
        canfd_frame frame;
        size_t size;
        uint64_t time;
        ASSERT_TRUE(watcher.receive(frame, size, time));
        EXPECT_EQ(size, CAN_MTU);
        EXPECT_EQ(frame.can_id, ids[i]);
        EXPECT_EQ(frame.len, lens[i]);
        if (!(ids[i] & CAN_RTR_FLAG)) {
            EXPECT_EQ(0, std::memcmp(frame.data, records[i].data, lens[i]));
        }
        // Read through can_frame, since canfd_frame has no field of that name. For codes up to 8
        // the field must be 0.
        EXPECT_EQ(reinterpret_cast<can_frame &>(frame).len8_dlc, i == 3 ? 9 : 0)
            << "codes 9 to 15 travel in len8_dlc";
    }
    canfd_frame frame;
    size_t size;
    uint64_t time;
    // Waits 100 ms, so a frame sent twice would show up here.
    EXPECT_FALSE(watcher.receive(frame, size, time, 100)) << "nothing more";
}

// Reads until RX_TIMEOUT (the handle's receive timeout): the ids received.
std::vector<uint32_t> readUntilQuiet(QelvaHandle handle) {
    std::vector<uint32_t> ids;
    FrameRecord records[16];
    for (;;) {
        // The count is both input and output, so the capacity of 16 has to be set again before
        // each read.
        int32_t count = 16;
        QelvaResult result = canRead(handle, records, &count, nullptr);
        // Ends on any result but success, not just the timeout. A loss report would therefore cut
        // the list short and make the comparison in the caller fail.
        if (result != QELVA_SUCCESS)
            break;
        for (int32_t i = 0; i < count; ++i)
            ids.push_back(records[i].id);
    }
    return ids;
}

// Three handles share one interface, and each of the first two sends one frame. What each handle
// reads back shows whether its own frame was kept from it: 0x42 comes from own, 0x43 from plain.
TEST_F(KernelNets, OwnFramesOnlyWithOwnReception) {
    // The 300 ms receive timeout is also how long readUntilQuiet waits at the end, so it keeps the
    // test short.
    QelvaHandle own = open(NET_VCAN, QELVA_SOCKETCAN_MODE_OWN_RECEPTION, 256, 300);
    QelvaHandle plain = open(NET_VCAN, 0, 256, 300);
    QelvaHandle other = open(NET_VCAN, 0, 256, 300);
    for (QelvaHandle h : {own, plain, other})
        admitAll(h);
    FrameRecord mine{0x42, 1, {}, {0x42}}, theirs{0x43, 1, {}, {0x43}};
    int32_t count = 1;
    ASSERT_EQ(canSend(own, &mine, &count), QELVA_SUCCESS);
    count = 1;
    ASSERT_EQ(canSend(plain, &theirs, &count), QELVA_SUCCESS);
    EXPECT_EQ(readUntilQuiet(own), (std::vector<uint32_t>{0x42, 0x43}))
        << "its own frame and the other handle's";
    EXPECT_EQ(readUntilQuiet(plain), (std::vector<uint32_t>{0x42})) << "only the other's";
    EXPECT_EQ(readUntilQuiet(other), (std::vector<uint32_t>{0x42, 0x43}))
        << "another handle of the net sees both";

    // Own frames are marked, the others' not.
    count = 1;
    ASSERT_EQ(canSend(own, &mine, &count), QELVA_SUCCESS);
    count = 1;
    ASSERT_EQ(canSend(plain, &theirs, &count), QELVA_SUCCESS);
    // Two reads of one record each, in the order of sending: the handle's own frame first, then
    // the other's. Only the first may carry the own flag.
    FrameRecordT got[2];
    int32_t n = 1, m = 1;
    ASSERT_EQ(canReadT(own, got, &n, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(canReadT(own, got + 1, &m, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(got[0].flags[0], QELVA_SOCKETCAN_FLAG_OWN);
    EXPECT_EQ(got[1].flags[0], 0);
}

// A table of filters: every identifier the kernel carries is sent, and the
// handle gets exactly those its filter admits, in order, none twice.
TEST_F(KernelNets, FiltersAreExactAgainstEveryIdentifier) {
    // Ranges are applied in order, so a removal cuts only into what earlier ranges admitted.
    struct Range {
        uint32_t first, count;
        bool remove;
    };
    struct FilterCase {
        const char *intent;
        std::vector<Range> ranges;
    };
    // Gives 1024 separate identifiers, more than the 512 filters the kernel accepts on one raw
    // socket, so one kernel filter per identifier cannot do the job.
    std::vector<Range> everyOther;
    for (uint32_t id = 0; id < 0x800; id += 2)
        everyOther.push_back({id, 1, false});
    // The unaligned run covers 0x0F3 to 0x247, with neither end on a power of two. The hole takes
    // out 0x300 to 0x320. The last region asks for 0x100 identifiers from 0x7F0, but only 16 are
    // left up to 0x7FF.
    const FilterCase cases[] = {
        {"nothing", {}},
        {"one identifier", {{0x123, 1, false}}},
        {"an unaligned run", {{0x0F3, 0x155, false}}},
        {"all but a hole", {{0, 0x800, false}, {0x300, 0x21, true}}},
        {"every other one: beyond the kernel's list", everyOther},
        {"a region cut at the end of its space", {{0x7F0, 0x100, false}}},
    };
    RawSocket peer("vcan0");
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.intent);
        QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
        // Opened and closed within the row, so that handles of earlier rows do not keep filling
        // up. The queue of 8192 has room for everything a row sends: 2048 standard, 2048 extended
        // and 8 remote frames, 4104 in total.
        ASSERT_EQ(canOpen(NET_VCAN, 0, 64, 8192, 100, 400, &handle), QELVA_SUCCESS);
        std::set<uint32_t> admitted;
        for (const Range &r : c.ranges) {
            uint32_t n = r.count;
            ASSERT_EQ(r.remove ? canIdRegionDelete(handle, r.first, &n)
                               : canIdRegionAdd(handle, r.first, &n),
                      QELVA_SUCCESS);
            // Uses the count the library wrote back, not the one asked for. For the cut region
            // that has to be 16, or identifiers past 0x7FF would be expected.
            for (uint32_t id = r.first; id < r.first + n; ++id)
                r.remove ? (void)admitted.erase(id) : (void)admitted.insert(id);
        }
        for (canid_t id = 0; id < 0x800; ++id) {
            peer.sendClassic(id, {uint8_t(id)});
            if (id % 256 == 0)
                peer.sendClassic(id | CAN_RTR_FLAG, {});
            // The same number in the 29-bit space. The ranges name only 11-bit identifiers, so if
            // one of these were admitted, its flagged identifier would break the comparison.
            peer.sendClassic(CAN_EFF_FLAG | id, {});
        }
        std::vector<uint32_t> got;
        FrameRecord records[256];
        for (;;) {
            int32_t count = 256;
            QelvaResult result = canRead(handle, records, &count, nullptr);
            // With no identifier admitted the read must say so at once instead of waiting for the
            // timeout.
            if (c.ranges.empty()) {
                EXPECT_EQ(result, QELVA_NO_ID_ENABLED);
                break;
            }
            if (result == QELVA_RX_TIMEOUT)
                break;
            ASSERT_EQ(result, QELVA_SUCCESS);
            for (int i = 0; i < count; ++i)
                if (!(records[i].len & REMOTE_FLAG))
                    got.push_back(records[i].id);
        }
        // The set is sorted and the frames were sent in ascending order, so this one comparison
        // catches missing, extra, repeated and reordered identifiers.
        std::vector<uint32_t> expected(admitted.begin(), admitted.end());
        EXPECT_EQ(got, expected);
        canClose(handle);
    }
}

TEST_F(KernelNets, FdFramesPassWithTheirFlagsAndAreRefusedWhereTurnedOff) {
    QelvaHandle handle = open(NET_VCAN);
    admitAll(handle);
    RawSocket peer("vcan0");
    FrameRecordX out{};
    out.id = 0x456;
    // Length code 15 stands for 64 bytes in an FD frame.
    out.len = 15;
    out.flags = FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH;
    for (int i = 0; i < 64; ++i)
        out.data[i] = static_cast<uint8_t>(i);
    int32_t count = 1;
    ASSERT_EQ(canWriteX(handle, &out, &count, nullptr), QELVA_SUCCESS);
    canfd_frame frame;
    size_t size;
    uint64_t time;
    ASSERT_TRUE(peer.receive(frame, size, time));
    EXPECT_EQ(size, CANFD_MTU);
    EXPECT_EQ(frame.len, 64);
    // Masked to the two flags under test, so other bits in the flags field do not matter.
    EXPECT_EQ(frame.flags & (CANFD_BRS | CANFD_ESI), CANFD_BRS);
    EXPECT_EQ(0, std::memcmp(frame.data, out.data, 64));

    canfd_frame in{};
    in.can_id = CAN_EFF_FLAG | 0x99;
    // 20 bytes correspond to length code 11, which the record must show; data[19] is then the last
    // byte carried.
    in.len = 20;
    in.flags = CANFD_ESI;
    std::memset(in.data, 0x5A, 20);
    peer.send(in, CANFD_MTU);
    FrameRecordX back{};
    count = 1;
    ASSERT_EQ(canReadX(handle, &back, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(back.id, EXTENDED_ID_FLAG | 0x99u);
    EXPECT_EQ(back.len, 11);
    EXPECT_EQ(back.flags, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_ERROR_PASSIVE);
    EXPECT_EQ(back.data[19], 0x5A);

    // This net uses the same vcan0 as before, so the refusal comes from its setting and not from
    // the interface.
    QelvaHandle classic = open(NET_CLASSIC_ONLY);
    count = 1;
    EXPECT_EQ(canWriteX(classic, &out, &count, nullptr), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(count, 0);
    // The peer has already read the one FD frame sent to it, and a raw socket does not get its own
    // frames back by default. Its queue is empty here unless the refused write leaked out.
    EXPECT_FALSE(peer.receive(frame, size, time, 100)) << "nothing went out";
}

// One handle admits events only, the other frames only. Every error frame is sent once on the
// shared interface, so the test shows both that events arrive and that they stay away from a
// filter without them.
TEST_F(KernelNets, ErrorFramesOfEveryClassArriveAsEvents) {
    QelvaHandle handle = open(NET_VCAN);
    QelvaHandle framesOnly = open(NET_VCAN, 0, 256, 50);
    admitEvents(handle);
    admitAll(framesOnly);
    RawSocket peer("vcan0");
    struct {
        canid_t classes;
        std::vector<uint8_t> data;
        std::vector<std::string> texts;
    } const cases[] = {
        {CAN_ERR_BUSOFF, {}, {"Controller bus-off"}},
        {CAN_ERR_RESTARTED, {}, {"Controller ok"}},
        {CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE}, {"Controller error passive"}},
        {CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING}, {"Controller warn"}},
        {CAN_ERR_CRTL, {0, CAN_ERR_CRTL_ACTIVE}, {"Controller ok"}},
        {CAN_ERR_PROT | CAN_ERR_CNT,
         {0, 0, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_DATA, 0, 0, 3, 4},
         {"Stuff Error (Rx) @ Data Field, ErrorCnt Rx:4 Tx:3"}},
        {CAN_ERR_LOSTARB, {2}, {}},
        {CAN_ERR_ACK,
         {0, 0, 0, 0, 0, 0, 3, 4},
         {"Other Error (Tx) @ Acknowledge Slot, ErrorCnt Rx:4 Tx:3"}},
        {CAN_ERR_TRX, {0, 0, 0, 0, CAN_ERR_TRX_CANL_SHORT_TO_GND}, {}},
        {CAN_ERR_CRTL | CAN_ERR_PROT | CAN_ERR_CNT,
         {0, CAN_ERR_CRTL_RX_PASSIVE, CAN_ERR_PROT_FORM, CAN_ERR_PROT_LOC_EOF, 0, 0, 9, 128},
         {"Form Error (Rx) @ End Of Frame, ErrorCnt Rx:128 Tx:9", "Controller error passive"}},
    };
    for (const auto &c : cases) {
        canfd_frame frame{};
        frame.can_id = CAN_ERR_FLAG | c.classes;
        frame.len = CAN_ERR_DLC;
        std::copy(c.data.begin(), c.data.end(), frame.data);
        peer.send(frame, CAN_MTU);
        // A row without texts reads nothing. An event that such a frame wrongly gave would surface
        // as the wrong text in the next row, or in the final canTake.
        for (const std::string &text : c.texts) {
            FrameRecordT event{};
            int32_t count = 1;
            ASSERT_EQ(canReadT(handle, &event, &count, nullptr), QELVA_SUCCESS) << text;
            ASSERT_EQ(count, 1);
            // The cast relies on FrameRecordT starting with the same fields as FrameRecord, the
            // type the formatter takes.
            EXPECT_EQ(eventText(reinterpret_cast<FrameRecord &>(event)), text);
            EXPECT_NE(event.timestampLow | event.timestampHigh, 0u);
        }
    }
    FrameRecord record;
    int32_t count = 1;
    // Unlike canRead, an empty queue is a success here, with a count of 0.
    EXPECT_EQ(canTake(handle, &record, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 0) << "nothing more";
    count = 1;
    EXPECT_EQ(canRead(framesOnly, &record, &count, nullptr), QELVA_RX_TIMEOUT)
        << "a filter without events gets none";

    // An event sent on a handle goes out as the error frame that means it.
    RawSocket watcher("vcan0", true);
    FrameRecord busOff{EVENT_CONTROLLER_STATE, 8, {}, {0, CONTROLLER_STATE_BUS_OFF}};
    ASSERT_EQ(canSendEvent(handle, &busOff), QELVA_SUCCESS);
    canfd_frame frame;
    size_t size;
    uint64_t time;
    ASSERT_TRUE(watcher.receive(frame, size, time));
    // The bus error class comes along with bus-off, as in the frames the library writes for other
    // controller states.
    EXPECT_EQ(frame.can_id, CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_BUSERROR);
}

TEST_F(KernelNets, VxcanEndsAreTheTwoEndsOfACable) {
    QelvaHandle a = open(NET_VXCAN_A);
    QelvaHandle b = open(NET_VXCAN_B);
    admitAll(a);
    admitAll(b);
    // The same record goes both ways, so its identifier cannot tell an echo from the frame of the
    // other end. The number of frames a receives does: exactly one.
    FrameRecord frame{0x77, 2, {}, {7, 7}};
    int32_t count = 1;
    ASSERT_EQ(canWrite(a, &frame, &count, nullptr), QELVA_SUCCESS);
    FrameRecord got{};
    count = 1;
    ASSERT_EQ(canRead(b, &got, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(got.id, 0x77u);
    count = 1;
    ASSERT_EQ(canWrite(b, &frame, &count, nullptr), QELVA_SUCCESS);
    count = 1;
    ASSERT_EQ(canRead(a, &got, &count, nullptr), QELVA_SUCCESS);
    count = 1;
    EXPECT_EQ(canTake(a, &got, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 0) << "no echo of its own frame at the other end";
}

TEST_F(KernelNets, CloseReleasesAWaitingReadAndOverlappedRequests) {
    QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
    // Opened without the fixture because the test closes the handle itself. The timeout is far
    // longer than the test, so only the close can end the read.
    ASSERT_EQ(canOpen(NET_VCAN, 0, 64, 64, 1000, 0xFFFFFFFF, &handle), QELVA_SUCCESS);
    admitAll(handle);
    // A start value the read is not expected to return, so the check below can tell that the
    // reader is still blocked.
    std::atomic<QelvaResult> result{0xFFFFFFFF};
    std::thread reader([&] {
        FrameRecord frame;
        int32_t count = 1;
        result = canRead(handle, &frame, &count, nullptr);
    });
    // Gives the reader time to enter canRead; closing earlier would test a read on a closed handle
    // instead of a waiting one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "still waiting";
    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);
    // Joined before the result is read, so the reader has stored it.
    reader.join();
    EXPECT_EQ(result.load(), QELVA_HANDLE_FORCED_CLOSE);
}

TEST_F(KernelNets, OverlappedReadCompletesWhenAFrameComes) {
    QelvaHandle handle = open(NET_VCAN, 0, 64, 2000);
    admitAll(handle);
    _OVERLAPPED record{};
    // A manual-reset event that starts unsignalled: waiting on it does not clear it, so the result
    // call that follows the wait still finds it set.
    record.hEvent = qelvaos_CreateEventA(nullptr, 1, 0, nullptr);
    FrameRecordX frames[4];
    int32_t count = 4;
    // The call returns before any frame has come. The frames array and the request record must
    // stay alive until the request completes, since both are filled in later.
    ASSERT_EQ(canReadX(handle, frames, &count, &record), QELVA_IO_PENDING);
    EXPECT_EQ(count, 0);
    int32_t moved = -1;
    // With a last argument of 0 the call only looks and reports the request as incomplete; with 1,
    // as below, it waits.
    EXPECT_EQ(canGetOverlappedResultX(handle, &record, &moved, 0), QELVA_IO_INCOMPLETE);
    RawSocket peer("vcan0");
    peer.sendClassic(0x5, {1});
    EXPECT_EQ(qelvaos_WaitForSingleObject(record.hEvent, 2000), 0u);
    ASSERT_EQ(canGetOverlappedResultX(handle, &record, &moved, 1), QELVA_SUCCESS);
    // Four records were offered and one frame came: the request completes with the first frame and
    // does not wait to fill the array.
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(frames[0].id, 0x5u);

    count = 4;
    ASSERT_EQ(canReadX(handle, frames, &count, &record), QELVA_IO_PENDING);
    // Closes with the second request still pending, which must complete it and signal its event.
    canClose(handle);
    // Keeps TearDown from closing the same handle a second time.
    opened.clear();
    EXPECT_EQ(qelvaos_WaitForSingleObject(record.hEvent, 2000), 0u);
    // The handle is gone, so the outcome is read from the request record itself.
    EXPECT_EQ(record.Internal, QELVA_HANDLE_FORCED_CLOSE);
    qelvaos_CloseHandle(record.hEvent);
}

TEST_F(KernelNets, LossIsReportedAndCounted) {
    // A queue of 16 against a burst of 2000 frames sent before the first read makes a loss certain
    // enough to test for.
    QelvaHandle handle = open(NET_VCAN, 0, 16, 300);
    admitAll(handle);
    RawSocket peer("vcan0");
    for (int i = 0; i < 2000; ++i)
        peer.sendClassic(0x10, {uint8_t(i)});
    FrameRecord frames[64];
    int reports = 0;
    int32_t taken = 0;
    for (;;) {
        int32_t count = 64;
        QelvaResult result = canRead(handle, frames, &count, nullptr);
        if (result == QELVA_RX_TIMEOUT)
            break;
        // A loss is a result of its own between the reads. The loop must go on after it, because
        // frames that were kept are still waiting.
        if (result == QELVA_MESSAGE_LOST) {
            EXPECT_EQ(count, 0) << "a loss report carries no frames";
            ++reports;
            continue;
        }
        ASSERT_EQ(result, QELVA_SUCCESS);
        taken += count;
    }
    StatusRecord status{};
    // Read after the queue has run dry, so the drop count covers the whole burst.
    canStatus(handle, &status);
    EXPECT_GE(reports, 1);
    EXPECT_GT(status.replyComposite, 0u) << "frames dropped by the kernel";
    // The sum is the real check: a frame that disappeared without being counted, or was counted
    // and still delivered, would make it differ from 2000.
    EXPECT_EQ(taken + static_cast<int32_t>(status.replyComposite), 2000)
        << "every frame either taken or counted as dropped";
}

TEST_F(KernelNets, StatusAndRefusalsOfAnInterfaceWithoutBitRate) {
    QelvaHandle handle = open(NET_VCAN);
    admitAll(handle);
    RawSocket peer("vcan0");
    peer.sendClassic(0x1, {});
    peer.sendClassic(0x2, {});
    StatusRecord status{};
    // Polls for up to a second, 100 times 10 ms, and leaves once both frames are in the queue;
    // they are not read, so the count stays at 2.
    for (int i = 0; i < 100; ++i) { // the kernel delivers them soon after the send
        ASSERT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
        if (status.replyWordA == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status.driverVersion, 0x1000);
    EXPECT_EQ(status.replyWordA, 2) << "frames waiting";
    // Tests single bits by mask, leaving the rest of the word open.
    EXPECT_EQ(status.replyWordB & QELVA_SOCKETCAN_STATUS_UP, QELVA_SOCKETCAN_STATUS_UP);
    EXPECT_EQ(status.replyWordB & QELVA_SOCKETCAN_STATUS_BITTIMING, 0);
    EXPECT_EQ(status.replyBytes[0], CONTROLLER_STATE_OK);
    EXPECT_EQ(canSetBaudrate(handle, 500000), QELVA_NOT_SUPPORTED);
    uint32_t rate = 0;
    EXPECT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    // A virtual interface has no bit rate. Reading it still succeeds and gives NO_BAUDRATE in
    // place of the 0 set above, while both ways of setting one are refused.
    EXPECT_EQ(rate, NO_BAUDRATE);
    QelvaBaudrateX x{1, 500000, 2000000, {}};
    EXPECT_EQ(canSetBaudrateX(handle, &x), QELVA_NOT_SUPPORTED);

    QelvaHandle listener = open(NET_LISTEN_ONLY);
    FrameRecord frame{0x1, 0, {}, {}};
    int32_t count = 1;
    // The refusal must also set the count to 0, so a caller that looks only at the count does not
    // take the frame as sent.
    EXPECT_EQ(canSend(listener, &frame, &count), QELVA_ERROR_LOM);
    EXPECT_EQ(count, 0);
}

} // namespace
} // namespace qelva::test
