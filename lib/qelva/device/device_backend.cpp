// The device backend's table: every slot filled, shared by all device handles.
#include "device/device_backend.h"

#include "device/device_operations.h"

namespace qelva {

const BackendOps deviceBackendOps = {
    deviceClose,             // 0 close: CloseHandle on the device object
    deviceOverlappedResult,  // 1 getOverlappedResult, 16-byte records
    deviceTake,              // 2 take
    deviceRead,              // 3 read
    deviceSend,              // 4 send
    deviceWrite,             // 5 write
    deviceStatus,            // 6 status
    deviceIoctl,             // 7 ioctl: the control command table
    deviceTakeT,             // 8 takeT
    deviceReadT,             // 9 readT
    deviceSendT,             // 10 sendT
    deviceWriteT,            // 11 writeT
    deviceOverlappedResultT, // 12 getOverlappedResultT, 24-byte records
    deviceTakeX,             // 13 takeX
    deviceReadX,             // 14 readX
    deviceSendX,             // 15 sendX
    deviceWriteX,            // 16 writeX
    deviceOverlappedResultX, // 17 getOverlappedResultX, 80-byte records
};

} // namespace qelva
