// The device suites' view of the simulated device: the real qelva.dll,
// loaded from the program's folder with its functions resolved by name, and
// a net's test interface, driven with CreateFileA and DeviceIoControl
// directly, to choose how the driver answers the library's requests.
#pragma once

#include "qelva.h"
#include "qelvasim_control.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace qelva::test {

// The nets the suite's runner starts the device with (run_sim_device_suite.sh):
// firstNet to firstNet + netCount - 1; the net after them has no device object.
constexpr uint32_t firstNet = 0xE0;
constexpr uint32_t netCount = 12;
constexpr uint32_t netWithoutDevice = firstNet + netCount;

// Status codes the driver completes requests with, and the last-error values
// the platform makes of them.
constexpr uint32_t statusBadCommand = 0xC0000184;       // 22
constexpr uint32_t statusEndOfFile = 0xC0000011;        // 38
constexpr uint32_t statusInvalidParameter = 0xC000000D; // 87
constexpr uint32_t statusCancelled = 0xC0000120;        // 995
constexpr uint32_t statusNotReady = 0xC00000A3;         // 21

// Set before a call whose last-error value must stay as it was.
constexpr DWORD untouched = 0x12345678;

struct Library {
    HMODULE module = nullptr;
#define SIMTEST_FUNCTIONS(X)                                                                       \
    X(canOpen)                                                                                     \
    X(canClose)                                                                                    \
    X(canStatus)                                                                                   \
    X(canIoctl)                                                                                    \
    X(canTake)                                                                                     \
    X(canRead)                                                                                     \
    X(canSend)                                                                                     \
    X(canWrite)                                                                                    \
    X(canTakeT)                                                                                    \
    X(canReadT)                                                                                    \
    X(canSendT)                                                                                    \
    X(canWriteT)                                                                                   \
    X(canTakeX)                                                                                    \
    X(canReadX)                                                                                    \
    X(canSendX)                                                                                    \
    X(canWriteX)                                                                                   \
    X(canGetOverlappedResult)                                                                      \
    X(canGetOverlappedResultT)                                                                     \
    X(canGetOverlappedResultX)                                                                     \
    X(canSendEvent)                                                                                \
    X(canReadEvent)                                                                                \
    X(canSetBaudrate)                                                                              \
    X(canGetBaudrate)                                                                              \
    X(canSetBaudrateX)                                                                             \
    X(canGetBaudrateX)                                                                             \
    X(canIdAdd)                                                                                    \
    X(canIdRegionAdd)
#define SIMTEST_POINTER(name) decltype(&::name) name = nullptr;
    SIMTEST_FUNCTIONS(SIMTEST_POINTER)
#undef SIMTEST_POINTER
    // Loads the library and resolves every function; false if any is missing.
    bool load();
};

// The library, loaded once for the program.
const Library &qelva();

// One net's test interface: its own handle on the device object, outside
// the library. Resets the net when made and when gone.
class NetControl {
  public:
    explicit NetControl(uint32_t net);
    ~NetControl();
    NetControl(const NetControl &) = delete;
    NetControl &operator=(const NetControl &) = delete;

    bool opened() const { return device_ != INVALID_HANDLE_VALUE; }
    // The next count requests with the code complete with the status.
    bool fail(uint32_t code, uint32_t status, uint32_t count = 1);
    // The next count requests with the code stay pending until release().
    bool leavePending(uint32_t code, uint32_t count = 1);
    // The next count requests with the code report length bytes returned.
    bool replyLength(uint32_t code, uint32_t length, uint32_t count = 1);
    // Completes the requests left pending with the status and length.
    bool release(uint32_t status, uint32_t length = 0);
    bool driverVersion(uint32_t version);
    bool reset();

  private:
    bool send(uint32_t action, uint32_t code, uint32_t status, uint32_t length, uint32_t count);
    HANDLE device_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

// Opens a net through the library with the usual values; null on failure.
QelvaHandle openNet(uint32_t net, uint32_t mode = 0, uint32_t rxQueueSize = 64);

} // namespace qelva::test
