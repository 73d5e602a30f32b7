// 200,000 frames each way at full speed between the plug-in and a raw
// socket of the kernel: none lost, in order, or every loss reported.
#include "kernel_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qelva::test {
namespace {

constexpr uint32_t FRAMES = 200000;

// Copies the first four data bytes in the host's byte order. Both senders store the number with
// memcpy on the same machine, so no conversion is needed; memcpy also avoids an unaligned read.
uint32_t sequenceOf(const uint8_t *data) {
    uint32_t n;
    std::memcpy(&n, data, sizeof n);
    return n;
}

TEST_F(KernelNets, TwoHundredThousandFramesFromTheKernelNoneLostOrReported) {
    QelvaHandle handle = open(NET_VCAN, 0, 65536, 2000);
    admitAll(handle);
    RawSocket writer("vcan0");
    std::thread sender([&] {
        canfd_frame frames[64]{};
        mmsghdr messages[64]{};
        iovec io[64];
        for (uint32_t sent = 0; sent < FRAMES;) {
            unsigned n = std::min<uint32_t>(64, FRAMES - sent);
            for (unsigned i = 0; i < n; ++i) {
                frames[i].can_id = 0x100;
                frames[i].len = 8;
                uint32_t sequence = sent + i;
                std::memcpy(frames[i].data, &sequence, 4);
                // Only CAN_MTU bytes are sent, which makes this a classic frame: the fields used
                // here lie at the same offsets in canfd_frame and can_frame.
                io[i] = {&frames[i], CAN_MTU};
                messages[i].msg_hdr.msg_iov = &io[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int got = sendmmsg(writer.fd(), messages, n, 0);
            // ENOBUFS means the queue is full for now, not a failure. After at most 1 ms the same
            // batch is built again, as sent has not moved.
            if (got < 0 && errno == ENOBUFS) {
                pollfd ready{writer.fd(), POLLOUT, 0};
                poll(&ready, 1, 1);
                continue;
            }
            ASSERT_GT(got, 0) << std::strerror(errno);
            // sendmmsg may take only part of a batch. If 40 of 64 went out, the next batch starts
            // at sent + 40, so no number is skipped or repeated.
            sent += static_cast<uint32_t>(got);
        }
    });
    uint32_t received = 0, expected = 0, outOfOrder = 0;
    bool lossReported = false;
    static FrameRecord records[1024];
    // Ends when all frames are in, or at a receive timeout, which is how a run with losses stops,
    // since its total never reaches FRAMES.
    for (;;) {
        int32_t count = 1024;
        QelvaResult result = canRead(handle, records, &count, nullptr);
        if (result == QELVA_RX_TIMEOUT)
            break;
        // A loss report is not a batch of frames: count is ignored and reading goes on.
        if (result == QELVA_MESSAGE_LOST) {
            lossReported = true;
            continue;
        }
        ASSERT_EQ(result, QELVA_SUCCESS);
        for (int32_t i = 0; i < count; ++i) {
            uint32_t sequence = sequenceOf(records[i].data);
            // Only a step backwards or a repeat counts as disorder. After 9, a jump to 15 is a gap
            // left to the loss count, but a 12 after that 15 is out of order.
            if (sequence < expected)
                ++outOfOrder;
            expected = sequence + 1;
        }
        received += static_cast<uint32_t>(count);
        if (received == FRAMES)
            break;
    }
    sender.join();
    StatusRecord status{};
    canStatus(handle, &status);
    EXPECT_EQ(outOfOrder, 0u);
    // The status holds the number of lost frames, so 199990 received must go with exactly 10 lost.
    EXPECT_EQ(received + status.replyComposite, FRAMES) << "every frame received or counted";
    EXPECT_EQ(lossReported, status.replyComposite > 0) << "a loss is reported, and only a loss";
    RecordProperty("lost", static_cast<int>(status.replyComposite));
}

TEST_F(KernelNets, TwoHundredThousandFramesToTheKernelAllInOrder) {
    QelvaHandle handle = open(NET_VCAN, 0, 256, 1000, 5000);
    RawSocket reader("vcan0", false, 256 << 20);
    int on = 1;
    // Asks the kernel to attach the socket's drop count to received frames as a control message.
    // Set before the first write, so that drops can be told apart from frames that never arrived.
    setsockopt(reader.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    std::atomic<uint32_t> received{0}, outOfOrder{0}, dropped{0};
    std::thread receiver([&] {
        static canfd_frame frames[64];
        static mmsghdr messages[64];
        static iovec io[64];
        // Aligned for cmsghdr because the CMSG macros read the buffers through that type.
        alignas(cmsghdr) static char control[64][64];
        uint32_t expected = 0;
        // Frames the socket dropped count towards the end as well; otherwise one drop would leave
        // the loop waiting for its 3 second poll timeout.
        while (received + dropped < FRAMES) {
            pollfd ready{reader.fd(), POLLIN, 0};
            if (poll(&ready, 1, 3000) != 1)
                break;
            for (unsigned i = 0; i < 64; ++i) {
                io[i] = {&frames[i], sizeof frames[i]};
                // Headers are rebuilt for each call because recvmmsg overwrites msg_controllen
                // with the length it used; left alone, the next control message might not fit.
                messages[i].msg_hdr = msghdr{};
                messages[i].msg_hdr.msg_iov = &io[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_control = control[i];
                messages[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            // Takes what is already queued without waiting for 64 frames. A result of -1 skips
            // both the loop and the addition below.
            int got = recvmmsg(reader.fd(), messages, 64, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i) {
                uint32_t sequence = sequenceOf(frames[i].data);
                if (sequence < expected)
                    ++outOfOrder;
                expected = sequence + 1;
                msghdr &m = messages[i].msg_hdr;
                // The kernel's count is a running total for the socket, so it is assigned, not
                // added: reports of 5 and then 8 mean 8 drops, not 13.
                for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                        dropped = *reinterpret_cast<uint32_t *>(CMSG_DATA(c));
            }
            if (got > 0)
                received += static_cast<uint32_t>(got);
        }
    });
    static FrameRecord records[512];
    // canWrite sets count to the number it took, and sent advances by that, so numbering continues
    // without a gap after a partial write. With full batches, 390 of 512 are followed by one of
    // 320.
    for (uint32_t sent = 0; sent < FRAMES;) {
        int32_t count = static_cast<int32_t>(std::min<uint32_t>(512, FRAMES - sent));
        for (int32_t i = 0; i < count; ++i) {
            records[i] = FrameRecord{0x200, 8, {}, {}};
            uint32_t sequence = sent + static_cast<uint32_t>(i);
            std::memcpy(records[i].data, &sequence, 4);
        }
        QelvaResult result = canWrite(handle, records, &count, nullptr);
        ASSERT_EQ(result, QELVA_SUCCESS) << "after " << sent;
        sent += static_cast<uint32_t>(count);
    }
    // The receiver must have finished before its counters are compared, as frames may still be
    // queued in the socket after the last write.
    receiver.join();
    EXPECT_EQ(outOfOrder.load(), 0u);
    EXPECT_EQ(received.load() + dropped.load(), FRAMES)
        << "every frame sent arrived, or the reader's kernel queue counted it";
    RecordProperty("lost", static_cast<int>(dropped.load()));
}

} // namespace
} // namespace qelva::test
