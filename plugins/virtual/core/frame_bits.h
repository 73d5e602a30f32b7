// The time a frame occupies the wire, in bits: the exact count of the
// plug-in kit (stuff bits, and for frames with the extended data length the
// stuff count, the fixed stuff bits and CRC-17/21) plus the 3-bit
// intermission. Results are cached per frame content, per thread.
#pragma once

#include "layout.h"

namespace qelva::virtual_bus {

constexpr uint32_t INTERMISSION_BITS = 3;

// Every bit counts at the bus's one bit rate: the data phase of a frame with
// FRAMEX_FLAG_BITRATE_SWITCH is not shortened.
uint16_t wireBitsOf(const WireFrame &frame);

} // namespace qelva::virtual_bus
