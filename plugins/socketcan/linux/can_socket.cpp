/*
 * Moves CAN frames between a raw socket and the caller in batches, without blocking; waiting is a
 * separate step that polls the socket together with an eventfd, through which another thread can
 * end the wait. A successful open has to come first, since it creates both descriptors and the
 * receive slots. Receiving uses those shared slots and so takes one caller at a time, while
 * sending keeps its headers on the stack. open and setFilters return a positive errno, receive and
 * send a negative one.
 */
#include "can_socket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qelva::socketcan {

namespace {

constexpr size_t CONTROL_ROOM = 192;    // timestamps and the drop count of one frame
constexpr uint32_t FRAME_MEMORY = 1024; // the kernel's cost of one queued frame, about

uint64_t microsecondsOf(const timespec &time) {
    return static_cast<uint64_t>(time.tv_sec) * 1000000u +
           static_cast<uint64_t>(time.tv_nsec) / 1000u;
}

// The option's length comes from the type of value, so a caller must pass exactly the type the
// kernel expects.
template <typename Value> int option(int fd, int level, int name, Value value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

} // namespace

struct CanSocket::Slot {
    iovec io;
    alignas(cmsghdr) char control[CONTROL_ROOM];
};

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t receiveClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return microsecondsOf(now);
}

int CanSocket::open(int ifindex, bool fd, bool ownReception, uint32_t rxFrames) {
    close();
    fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
    if (fd_ < 0)
        return errno;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close();
        return error;
    }
    int error = 0;
    if (fd)
        error = option(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1);
    if (error == 0 && ownReception)
        error = option(fd_, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 1);
    if (error == 0)
        error = option(fd_, SOL_SOCKET, SO_TIMESTAMPNS, 1);
    if (error == 0)
        error = option(fd_, SOL_SOCKET, SO_RXQ_OVFL, 1);
    // Hardware receive times where the interface has them; optional.
    option(fd_, SOL_SOCKET, SO_TIMESTAMPING,
           static_cast<int>(SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE));
    // A new handle admits nothing until its filter says otherwise.
    if (error == 0)
        error = setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) == 0 ? 0 : errno;
    if (error == 0) {
        // Multiplied in 64 bits so a large rxFrames cannot wrap. The cap leaves room for the
        // kernel's doubling of the value: 1000 frames ask for 1024000 bytes, 4294967295 frames for
        // 1073741823.
        uint64_t bytes = static_cast<uint64_t>(rxFrames) * FRAME_MEMORY;
        int size = static_cast<int>(bytes > INT_MAX / 2 ? INT_MAX / 2 : bytes);
        // Beyond the system's limit where allowed; the limit otherwise.
        if (option(fd_, SOL_SOCKET, SO_RCVBUFFORCE, size) != 0)
            option(fd_, SOL_SOCKET, SO_RCVBUF, size);
    }
    // Bound last: a fresh raw socket's default filter admits every data frame, so binding before
    // it was emptied could queue unwanted ones.
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = ifindex;
    if (error == 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        error = errno;
    if (error != 0) {
        close();
        return error;
    }
    // Made once and left in place by close, so a reopened socket uses them again.
    if (slots_ == nullptr)
        slots_ = new std::vector<Slot>(SOCKET_BATCH);
    return 0;
}

void CanSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
}

int CanSocket::setFilters(const KernelFilterSet &set) {
    // With length 0 the kernel admits no data frames. Error frames have their own mask, set
    // afterwards; if that step fails, the new list is already in force.
    const void *list = set.filters.empty() ? nullptr : set.filters.data();
    socklen_t size = static_cast<socklen_t>(set.filters.size() * sizeof(can_filter));
    if (setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, list, size) != 0)
        return errno;
    return option(fd_, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, set.errorMask);
}

uint32_t CanSocket::drops() const {
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    // A shorter array has no drop count in it, so 0 can mean unknown as well as none.
    if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 ||
        size < sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1))
        return 0;
    return memory[SK_MEMINFO_DROPS];
}

int CanSocket::receive(ReceivedFrame *out, unsigned n) {
    if (n > SOCKET_BATCH)
        n = SOCKET_BATCH;
    mmsghdr messages[SOCKET_BATCH];
    std::vector<Slot> &slots = *slots_;
    for (unsigned i = 0; i < n; ++i) {
        Slot &slot = slots[i];
        slot.io.iov_base = &out[i].frame; // straight into the caller's frame
        slot.io.iov_len = sizeof out[i].frame;
        msghdr &header = messages[i].msg_hdr;
        header.msg_name = nullptr;
        header.msg_namelen = 0;
        header.msg_iov = &slot.io;
        header.msg_iovlen = 1;
        header.msg_control = slot.control;
        header.msg_controllen = sizeof slot.control;
        header.msg_flags = 0;
    }
    int got = recvmmsg(fd_, messages, n, MSG_DONTWAIT, nullptr);
    if (got < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
    for (int i = 0; i < got; ++i) {
        msghdr &header = messages[i].msg_hdr;
        ReceivedFrame &frame = out[i];
        frame.size = messages[i].msg_len;
        frame.own = (header.msg_flags & MSG_CONFIRM) != 0;
        // The caller's array may hold values from an earlier batch. drops is written only along
        // with hasDrops, and a time of 0 means no stamp came.
        frame.hasDrops = false;
        frame.timeUs = 0;
        uint64_t hardwareUs = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec time;
                std::memcpy(&time, CMSG_DATA(c), sizeof time);
                frame.timeUs = microsecondsOf(time);
            } else if (c->cmsg_type == SCM_TIMESTAMPING) {
                scm_timestamping stamps;
                std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
                // The raw hardware stamp, zero when the driver gave none. It is applied after the
                // loop, so it wins over the software time whatever the order of the control
                // messages.
                hardwareUs = microsecondsOf(stamps.ts[2]);
            } else if (c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&frame.drops, CMSG_DATA(c), sizeof frame.drops);
                frame.hasDrops = true;
            }
        }
        if (hardwareUs != 0)
            frame.timeUs = hardwareUs;
    }
    return got;
}

int CanSocket::send(const canfd_frame *frames, const size_t *sizes, unsigned n) {
    if (n > SOCKET_BATCH)
        n = SOCKET_BATCH;
    mmsghdr messages[SOCKET_BATCH];
    iovec io[SOCKET_BATCH];
    for (unsigned i = 0; i < n; ++i) {
        io[i].iov_base = const_cast<canfd_frame *>(&frames[i]);
        io[i].iov_len = sizes[i];
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // May take fewer than n: if the queue fills after 3 of 5 frames this gives 3, and the error
    // shows when the caller sends the rest.
    int sent = sendmmsg(fd_, messages, n, MSG_DONTWAIT);
    return sent < 0 ? -errno : sent;
}

WaitResult CanSocket::waitFor(short events, int64_t deadlineNs) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int64_t now = monotonicNs();
    // A deadline already past gives TIMEOUT without a poll, even when a wake is pending.
    if (now >= deadlineNs)
        return WaitResult::TIMEOUT;
    // Rounded up, so poll does not end just before the deadline and make callers spin: 1500000 ns
    // become 2 ms. INT64_MAX waits without end.
    int64_t leftMs = deadlineNs == INT64_MAX ? -1 : (deadlineNs - now + 999999) / 1000000;
    int timeout = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    int ready = poll(fds, 2, timeout);
    // Looked at before the socket, so steady traffic cannot hide a wake. The eventfd stays
    // readable until clearWake.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0)
        return WaitResult::WOKEN;
    if (ready > 0)
        return WaitResult::READY;
    // Also reached when a signal interrupts poll or a clamped timeout ends early; READY then only
    // asks the caller to look again.
    return monotonicNs() >= deadlineNs ? WaitResult::TIMEOUT : WaitResult::READY;
}

WaitResult CanSocket::waitReadable(int64_t deadlineNs) {
    return waitFor(POLLIN, deadlineNs);
}

WaitResult CanSocket::waitWritable(int64_t deadlineNs) {
    return waitFor(POLLOUT, deadlineNs);
}

void CanSocket::wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!write(wakeFd_, &one, sizeof one);
}

void CanSocket::clearWake() {
    // One read resets the eventfd to zero however many wakes were added, and returns at once when
    // there were none.
    uint64_t value;
    if (wakeFd_ >= 0)
        (void)!read(wakeFd_, &value, sizeof value);
}

} // namespace qelva::socketcan
