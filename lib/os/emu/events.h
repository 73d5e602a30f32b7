// Events, for the emulation's own use: device I/O signals the event of an
// overlapped record without going through the injected faults of SetEvent.
#pragma once

#include "os.h"

namespace emu {

// Signal or clear the event behind `handle`; false when it is not an event.
bool signalEvent(qos::HANDLE handle);
bool clearEvent(qos::HANDLE handle);
// Waits for the event; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
qos::DWORD waitForEvent(qos::HANDLE handle, qos::DWORD milliseconds);

} // namespace emu
