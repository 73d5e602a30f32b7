#include "immediate_driver.h"

#include "os.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace qelvabench {
namespace {

class ImmediateDriver : public emu::DeviceDriver {
  public:
    qos::DWORD open(const emu::DeviceOpening &) override { return 0; }
    void control(emu::DeviceRequest &request) override {
        if (request.controlCode() == 0x80002200 && request.outputLength() >= 40) {
            DriverStatusReply reply{};
            reply.driverVersion = 0x2100;
            std::memcpy(request.output(), &reply, sizeof reply);
            request.complete(0, sizeof reply);
            return;
        }
        qos::DWORD bytes = request.outputLength() ? request.outputLength() : request.inputLength();
        request.complete(0, bytes);
    }
    void cleanup(uint64_t) override {}
};

void pathOf(char (&path)[16], uint32_t net) {
    std::snprintf(path, sizeof path, "\\\\.\\CAN%X\\%X", unsigned(net), unsigned(net));
}

} // namespace

QelvaHandle openImmediateDevice(uint32_t net) {
    char path[16];
    pathOf(path, net);
    emu::registerDevice(path, std::make_shared<ImmediateDriver>());
    QelvaHandle handle = nullptr;
    if (canOpen(net, 0, 256, 256, 100, 100, &handle) != 0)
        return nullptr;
    return handle;
}

void *openRawDevice(uint32_t net) {
    char path[16];
    pathOf(path, net);
    emu::registerDevice(path, std::make_shared<ImmediateDriver>());
    return qos::CreateFileA(path, qos::GENERIC_READ | qos::GENERIC_WRITE,
                            qos::FILE_SHARE_READ | qos::FILE_SHARE_WRITE, nullptr,
                            qos::OPEN_EXISTING,
                            qos::FILE_FLAG_OVERLAPPED | qos::FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace qelvabench
