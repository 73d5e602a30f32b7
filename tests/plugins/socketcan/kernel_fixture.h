// What the in-kernel tests share: handles opened through the library as an
// application opens them, and raw CAN sockets of the kernel as the peer.
// The nets of the test registry (kernel_suite.sh writes it):
//   0 vcan0   1 vxcanA0   2 vxcanB0   3 vcan0 with "FD"=0   4 vcan0 listen-only
//   5 an interface that does not exist   6 vcandown (down)   7 vcan16 (MTU 16)
#pragma once

#include "qelva.h"
#include "qelva_socketcan.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <string>
#include <vector>

namespace qelva::test {

constexpr uint32_t NET_VCAN = 0, NET_VXCAN_A = 1, NET_VXCAN_B = 2, NET_CLASSIC_ONLY = 3,
                   NET_LISTEN_ONLY = 4, NET_MISSING = 5, NET_DOWN = 6, NET_CLASSIC_MTU = 7;

// A raw socket on an interface (FD frames on, every frame, with kernel times).
class RawSocket {
  public:
    explicit RawSocket(const char *interface, bool errors = false, int rcvbuf = 0);
    ~RawSocket();
    void send(const canfd_frame &frame, size_t size);
    void sendClassic(canid_t id, std::initializer_list<uint8_t> data);
    // The next frame within timeoutMs; false when none came.
    bool receive(canfd_frame &frame, size_t &size, uint64_t &timeUs, int timeoutMs = 1000);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class KernelNets : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    QelvaHandle open(uint32_t net, uint32_t mode = 0, uint32_t rxQueueSize = 256,
                     uint32_t rxTimeout = 1000, uint32_t txTimeout = 1000);
    std::vector<QelvaHandle> opened;
};

void admitAll(QelvaHandle handle);
void admitEvents(QelvaHandle handle);
std::string eventText(const FrameRecord &event);

} // namespace qelva::test
