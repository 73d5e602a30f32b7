// Windows has no SocketCAN: the bridge says so.
#include "kernel_port.h"

namespace qelva::socketcan {

namespace {

// Lets the bridge build and run with the same calls: open() gives a reason every time, and a
// caller that goes on regardless gets a failure from receive().
class NoPort : public KernelPort {
  public:
    std::string open(const std::string &) override {
        return "the kernel's CAN interfaces (SocketCAN) exist on Linux only";
    }
    int receive(FrameRecordX *, int, int) override { return -1; }
    // 0 is less than any positive n, which callers read as refused, with the reason in why().
    int send(const FrameRecordX *, int, uint32_t) override { return 0; }
    uint64_t drops() override { return 0; }
    uint64_t skipped() override { return 0; }
    std::string why() const override { return "no SocketCAN"; }
};

} // namespace

std::unique_ptr<KernelPort> makeKernelPort() {
    return std::make_unique<NoPort>();
}

} // namespace qelva::socketcan
