// A device that answers every request at once: status replies carry a
// driver version the open accepts, reads fill the whole buffer, sends accept
// every record. It measures the library's own cost on top of the emulated
// request.
#pragma once

#include "emu/device_driver.h"
#include "qelva.h"

namespace qelva::bench {

// Registers the device of the net (once) and opens a handle on it.
QelvaHandle openImmediateDevice(uint32_t net);

// The device object of a path, opened as the library opens it.
void *openRawDevice(uint32_t net);

} // namespace qelva::bench
