// Events, for the emulation's own use: device I/O signals the event of an
// overlapped record without going through the injected faults of SetEvent.
#pragma once

#include "os.h"

namespace qelva::emu {

// Signal or clear the event behind `handle`; false when it is not an event.
bool signalEvent(qelva::os::HANDLE handle);
bool clearEvent(qelva::os::HANDLE handle);
// Waits for the event; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
qelva::os::DWORD waitForEvent(qelva::os::HANDLE handle, qelva::os::DWORD milliseconds);

} // namespace qelva::emu
