// The built-in device backend: one control request on the kernel driver's
// device object per operation, on the calling thread's overlapped context.
#pragma once

#include "qelva.h"

namespace qelva {

// The one table shared by every device handle.
extern const BackendOps deviceBackendOps;

// Makes the block a device handle for the net: installs the table, opens and
// configures the device object and checks the driver. On failure the device
// object is closed again and the thread's last-error value holds the
// untranslated reason; 3 means the net has no device object.
QelvaResult openDevice(HandleBlock *block, uint32_t net, uint32_t mode, uint32_t txQueueSize,
                       uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout);

} // namespace qelva
