// The device open sequence: open the net's device object, send the three
// setup requests, query the status and refuse drivers that are too old.
#include "device/device_backend.h"
#include "device/request_channel.h"
#include "device/request_gate.h"
#include "handles/block_fields.h"
#include "os.h"

#include <cstdio>

namespace qelva {
namespace {

constexpr qelva::os::DWORD queueSizesCode = 0x8000203C;
constexpr qelva::os::DWORD modeCode = 0x80002010;
constexpr qelva::os::DWORD timeoutsCode = 0x80002014;
constexpr qelva::os::DWORD deviceAccess = qelva::os::GENERIC_READ | qelva::os::GENERIC_WRITE;
constexpr qelva::os::DWORD deviceSharing = qelva::os::FILE_SHARE_READ | qelva::os::FILE_SHARE_WRITE;
constexpr qelva::os::DWORD deviceFlags =
    qelva::os::FILE_FLAG_OVERLAPPED | qelva::os::FILE_ATTRIBUTE_NORMAL;

// \\.\CAN<net>\<net>, both in upper-case hexadecimal without leading zeros.
void formatDevicePath(char (&path)[16], uint32_t net) {
    std::snprintf(path, sizeof path, "\\\\.\\CAN%X\\%X", unsigned(net), unsigned(net));
}

// A setup request without an overlapped record; one left pending has failed
// with 997 as its reason.
bool sendSetupRequest(HandleBlock *block, qelva::os::DWORD code, void *input,
                      qelva::os::DWORD length, qelva::os::DWORD *bytesReturned) {
    return qelva::os::DeviceIoControl(deviceHandleOf(block), code, input, length, nullptr, 0,
                                      bytesReturned, nullptr) != qelva::os::FALSE;
}

bool configureDevice(HandleBlock *block, uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize,
                     uint32_t txTimeout, uint32_t rxTimeout) {
    qelva::os::DWORD bytesReturned = 0;
    uint32_t queueSizes[2] = {txQueueSize, rxQueueSize};
    uint32_t timeouts[2] = {txTimeout, rxTimeout};
    return sendSetupRequest(block, queueSizesCode, queueSizes, sizeof queueSizes, &bytesReturned) &&
           sendSetupRequest(block, modeCode, &mode, sizeof mode, &bytesReturned) &&
           sendSetupRequest(block, timeoutsCode, timeouts, sizeof timeouts, &bytesReturned);
}

// The status query through the handle function, as for any handle; its
// failure and a driver too old put their reason in the last-error value.
bool checkDriver(HandleBlock *block) {
    StatusRecord status{};
    QelvaResult result = canStatus(block, &status);
    if (result != QELVA_SUCCESS) {
        qelva::os::SetLastError(result);
        return false;
    }
    if (status.driverVersion < MIN_DRIVER_VERSION) {
        qelva::os::SetLastError(QELVA_INVALID_DRIVER);
        return false;
    }
    return true;
}

bool runOpenSteps(HandleBlock *block, uint32_t net, uint32_t mode, uint32_t txQueueSize,
                  uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout) {
    char path[16];
    formatDevicePath(path, net);
    setDeviceHandle(block, qelva::os::CreateFileA(path, deviceAccess, deviceSharing, nullptr,
                                                  qelva::os::OPEN_EXISTING, deviceFlags, nullptr));
    if (deviceHandleOf(block) == qelva::os::INVALID_HANDLE_VALUE)
        return false;
    return configureDevice(block, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout) &&
           checkDriver(block);
}

// Closes the device object on every way out that did not succeed, also when
// a fault unwinds through the steps.
class OpenCleanup {
  public:
    explicit OpenCleanup(HandleBlock *block) : block_(block) {}
    ~OpenCleanup() {
        if (succeeded_ || deviceHandleOf(block_) == qelva::os::INVALID_HANDLE_VALUE)
            return;
        // The failure's reason stays the thread's last-error value for the
        // caller: the gate and the close may reach calls that change it.
        const qelva::os::DWORD reason = qelva::os::GetLastError();
        // A call on a stale handle value may be passing the gate of this
        // block; none may reach the device handle value once it is closed.
        shutRequestGate(block_);
        qelva::os::CloseHandle(deviceHandleOf(block_));
        qelva::os::SetLastError(reason);
    }
    OpenCleanup(const OpenCleanup &) = delete;
    OpenCleanup &operator=(const OpenCleanup &) = delete;
    void succeed() { succeeded_ = true; }

  private:
    HandleBlock *block_;
    bool succeeded_ = false;
};

} // namespace

QelvaResult openDevice(HandleBlock *block, uint32_t net, uint32_t mode, uint32_t txQueueSize,
                       uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout) {
    setOps(block, &deviceBackendOps);
    OpenCleanup cleanup(block);
    if (runOpenSteps(block, net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout)) {
        cleanup.succeed();
        return QELVA_SUCCESS;
    }
    // The reason is read before the cleanup's CloseHandle can touch it; a step
    // that failed without giving one gives 995.
    return translateError(qelva::os::GetLastError());
}

} // namespace qelva
