// The exact length of a frame on the bus, counted the way a bus-load monitor
// counts it: the frame's bits laid out one per byte, the CRC taken bit by bit
// and the stuff bits counted over start of frame through CRC sequence. It
// writes no image, so it is the yardstick the image renderer is held against.
#pragma once

#include "qelva.h"

#include <cstdint>

namespace qelva::bench::comparison {

// Bits from start of frame through end of frame, stuff bits included.
uint32_t exactFrameBits(const FrameRecord &frame);

} // namespace qelva::bench::comparison
