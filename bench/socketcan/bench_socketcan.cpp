// Frames per second through the SocketCAN plug-in against a raw can-raw
// socket of the same kernel, side by side in one run (run.sh starts it
// inside the kernel):
//
//   receive  N frames already queued by the kernel, drained by a raw socket
//            with recvmmsg, then by a qelva handle with canRead (batches)
//   send     N frames handed to vcan0 by a raw socket with sendmmsg, then by
//            a qelva handle with canWrite
//
// The two sides take turns, round by round, so that a machine busy with
// other work slows both alike; each side's figure is its best round, and the
// ratio is qelva's rate over the raw socket's (the floor is 0.9).
#include "qelva.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t FRAMES = 60000;
constexpr int ROUNDS = 9;
constexpr unsigned BATCH = 64;
constexpr uint32_t QELVA_BATCH = 256;

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int rawSocket(int rcvbuf) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on); // as the plug-in asks
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex("vcan0"));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("bind vcan0");
        std::exit(77);
    }
    return fd;
}

// Sends n frames with sendmmsg, waiting out a full queue.
void rawSend(int fd, uint32_t n) {
    static canfd_frame frames[BATCH];
    static mmsghdr messages[BATCH];
    static iovec io[BATCH];
    for (unsigned i = 0; i < BATCH; ++i) {
        frames[i].can_id = 0x123;
        frames[i].len = 8;
        io[i] = {&frames[i], CAN_MTU};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (uint32_t sent = 0; sent < n;) {
        int got = sendmmsg(fd, messages, std::min<uint32_t>(BATCH, n - sent), 0);
        if (got < 0) {
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, 1);
            continue;
        }
        sent += static_cast<uint32_t>(got);
    }
}

double rawReceive() {
    int reader = rawSocket(64 << 20);
    int writer = rawSocket(0);
    rawSend(writer, FRAMES);
    static canfd_frame frames[BATCH];
    static mmsghdr messages[BATCH];
    static iovec io[BATCH];
    alignas(cmsghdr) static char control[BATCH][64];
    double start = seconds();
    uint32_t got = 0;
    while (got < FRAMES) {
        for (unsigned i = 0; i < BATCH; ++i) {
            io[i] = {&frames[i], sizeof frames[i]};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &io[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(reader, messages, BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    double rate = got / (seconds() - start);
    close(reader);
    close(writer);
    return got == FRAMES ? rate : 0;
}

QelvaHandle openNet() {
    QelvaHandle handle = nullptr;
    if (canOpen(0, 0, 256, 65536, 5000, 0, &handle) != QELVA_SUCCESS) {
        std::fprintf(stderr, "net 0 (vcan0) does not open: is QELVA_REGISTRY set (run.sh)?\n");
        std::exit(77);
    }
    uint32_t n = 0x800;
    canIdRegionAdd(handle, 0, &n);
    return handle;
}

double qelvaReceive() {
    QelvaHandle handle = openNet();
    int writer = rawSocket(0);
    rawSend(writer, FRAMES);
    static FrameRecordT records[QELVA_BATCH];
    double start = seconds();
    uint32_t got = 0;
    while (got < FRAMES) {
        int32_t count = QELVA_BATCH;
        if (canTakeT(handle, records, &count) != QELVA_SUCCESS || count == 0)
            break;
        got += static_cast<uint32_t>(count);
    }
    double rate = got / (seconds() - start);
    canClose(handle);
    close(writer);
    return got == FRAMES ? rate : 0;
}

double rawSendRate() {
    int writer = rawSocket(0);
    double start = seconds();
    rawSend(writer, FRAMES);
    double rate = FRAMES / (seconds() - start);
    close(writer);
    return rate;
}

double qelvaSendRate() {
    QelvaHandle handle = openNet();
    static FrameRecord records[QELVA_BATCH];
    for (FrameRecord &record : records)
        record = FrameRecord{0x123, 8, {}, {}};
    double start = seconds();
    for (uint32_t sent = 0; sent < FRAMES;) {
        int32_t count = static_cast<int32_t>(std::min<uint32_t>(QELVA_BATCH, FRAMES - sent));
        if (canWrite(handle, records, &count, nullptr) != QELVA_SUCCESS)
            break;
        sent += static_cast<uint32_t>(count);
    }
    double rate = FRAMES / (seconds() - start);
    canClose(handle);
    return rate;
}

struct Pair {
    double raw = 0, qelva = 0;
};

template <typename Raw, typename Qelva> Pair bestOfTurns(Raw raw, Qelva qelva) {
    Pair top;
    for (int i = 0; i < ROUNDS; ++i) {
        top.raw = std::max(top.raw, raw());
        top.qelva = std::max(top.qelva, qelva());
    }
    return top;
}

} // namespace

int main() {
    std::printf("%u frames per round, best of %d rounds, on vcan0 in one kernel\n", FRAMES, ROUNDS);
    std::printf("%-10s %16s %16s %8s\n", "", "raw socket fr/s", "qelva fr/s", "ratio");
    Pair in = bestOfTurns(rawReceive, qelvaReceive);
    std::printf("%-10s %16.0f %16.0f %8.2f\n", "receive", in.raw, in.qelva, in.qelva / in.raw);
    Pair out = bestOfTurns(rawSendRate, qelvaSendRate);
    std::printf("%-10s %16.0f %16.0f %8.2f\n", "send", out.raw, out.qelva, out.qelva / out.raw);
    return 0;
}
