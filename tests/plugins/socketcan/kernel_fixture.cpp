/*
 * Gives the in-kernel tests their two sides: raw CAN sockets that act as the peer, and a test
 * fixture that opens handles through the library. A RawSocket sets its options, binds to one
 * interface, and then sends frames or receives them with the kernel's timestamp. The fixture skips
 * a test when vcan0 is absent, remembers each handle that open gets, and closes them in TearDown.
 * A new handle still needs its identifiers admitted, which is what the free functions at the end
 * do for frames and for events.
 */
#include "kernel_fixture.h"

#include "../admit_all.h"

#include <cstring>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelva::test {

// The options come before bind, so the first frame that arrives is already stamped and filtered by
// them. Checks use EXPECT because fatal assertions return from the function, which a constructor
// does not allow.
RawSocket::RawSocket(const char *interface, bool errors, int rcvbuf) {
    fd_ = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    int on = 1;
    setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (errors) {
        // A raw CAN socket gets no error frames until a mask asks for them.
        can_err_mask_t mask = CAN_ERR_MASK;
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
    }
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(interface));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << interface << ": " << std::strerror(errno);
}

RawSocket::~RawSocket() {
    if (fd_ >= 0)
        close(fd_);
}

// The size picks the format: CAN_MTU writes a classic frame, CANFD_MTU an FD frame. A failed
// ASSERT leaves only this method, and the test goes on.
void RawSocket::send(const canfd_frame &frame, size_t size) {
    ASSERT_EQ(write(fd_, &frame, size), static_cast<ssize_t>(size)) << std::strerror(errno);
}

// The identifier, length and data lie at the same offsets in both frame structs, so the first
// CAN_MTU bytes form a valid can_frame. Pass at most eight data bytes.
void RawSocket::sendClassic(canid_t id, std::initializer_list<uint8_t> data) {
    canfd_frame frame{};
    frame.can_id = id;
    frame.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    send(frame, CAN_MTU);
}

bool RawSocket::receive(canfd_frame &frame, size_t &size, uint64_t &timeUs, int timeoutMs) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1)
        return false;
    // The buffer fits the larger FD frame; the byte count returned in size tells which format
    // came.
    iovec io{&frame, sizeof frame};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd_, &message, 0);
    if (got <= 0)
        return false;
    size = static_cast<size_t>(got);
    // Stays 0 if no timestamp message comes with the frame.
    timeUs = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec time;
            // Copied out because control data need not be aligned for a timespec.
            std::memcpy(&time, CMSG_DATA(c), sizeof time);
            // Nanoseconds are cut down to whole microseconds: 2 s and 5000999 ns give 2005000.
            timeUs = static_cast<uint64_t>(time.tv_sec) * 1000000 +
                     static_cast<uint64_t>(time.tv_nsec) / 1000;
        }
    return true;
}

void KernelNets::SetUp() {
    if (if_nametoindex("vcan0") == 0)
        GTEST_SKIP() << "no vcan0: run inside the kernel (scripts/uml-run.sh, kernel_suite.sh)";
}

void KernelNets::TearDown() {
    for (QelvaHandle handle : opened)
        canClose(handle);
}

// Takes the receive timeout before the transmit timeout, the reverse of canOpen. Only a handle
// that opened is kept for TearDown; a test that closes one itself must take it off the list.
QelvaHandle KernelNets::open(uint32_t net, uint32_t mode, uint32_t rxQueueSize, uint32_t rxTimeout,
                             uint32_t txTimeout) {
    QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
    QelvaResult result = canOpen(net, mode, 64, rxQueueSize, txTimeout, rxTimeout, &handle);
    EXPECT_EQ(result, QELVA_SUCCESS) << "net " << net;
    if (result == QELVA_SUCCESS)
        opened.push_back(handle);
    return handle;
}

void admitAll(QelvaHandle handle) {
    admitSpaces(handle, false);
}

void admitEvents(QelvaHandle handle) {
    uint32_t n = 0x100;
    ASSERT_EQ(canIdRegionAdd(handle, EVENT_ID_FIRST, &n), QELVA_SUCCESS);
}

std::string eventText(const FrameRecord &event) {
    EventFormatState state{};
    char text[128] = "";
    canFormatEvent(&event, &state, text, sizeof text);
    return text;
}

} // namespace qelva::test
