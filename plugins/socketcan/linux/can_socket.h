// One raw CAN socket bound to an interface, with its batch buffers (made once
// at open, so that a transfer allocates nothing), and the wake-up that lets
// canClose release a thread waiting on it.
#pragma once

#include "receive_filter.h"

#include <cstddef>
#include <cstdint>
#include <linux/can.h>
#include <sys/socket.h>
#include <vector>

namespace qelva::socketcan {

constexpr unsigned SOCKET_BATCH = 64; // frames per receive or send call

struct ReceivedFrame {
    canfd_frame frame;
    size_t size;     // CAN_MTU or CANFD_MTU
    uint64_t timeUs; // hardware time where the interface gives it, else the kernel's
    bool own;        // sent by this socket (MSG_CONFIRM)
    bool hasDrops;   // the kernel said how many it dropped so far
    uint32_t drops;  // that count (SO_RXQ_OVFL)
};

enum class WaitResult { READY, TIMEOUT, WOKEN };

class CanSocket {
  public:
    CanSocket() = default;
    ~CanSocket() { close(); }
    CanSocket(const CanSocket &) = delete;
    CanSocket &operator=(const CanSocket &) = delete;

    // Opens and binds; 0 or the errno. rxFrames sizes the kernel's receive
    // queue for that many frames.
    int open(int ifindex, bool fd, bool ownReception, uint32_t rxFrames);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    int setFilters(const KernelFilterSet &set);

    // Frames the kernel dropped for this socket's full queue so far.
    uint32_t drops() const;

    // Up to n frames already there (never waits): the count, or -errno.
    int receive(ReceivedFrame *out, unsigned n);
    // Up to n frames: the count sent, or -errno when none went.
    int send(const canfd_frame *frames, const size_t *sizes, unsigned n);

    // Waits until readable (or writable), the deadline (CLOCK_MONOTONIC
    // nanoseconds, INT64_MAX: none) or wake().
    WaitResult waitReadable(int64_t deadlineNs);
    WaitResult waitWritable(int64_t deadlineNs);
    void wake();
    void clearWake();

  private:
    WaitResult waitFor(short events, int64_t deadlineNs);
    int fd_ = -1;
    int wakeFd_ = -1;
    struct Slot;
    std::vector<Slot> *slots_ = nullptr;
};

int64_t monotonicNs();
// The kernel's receive clock now (CLOCK_REALTIME), microseconds.
uint64_t receiveClockUs();

} // namespace qelva::socketcan
