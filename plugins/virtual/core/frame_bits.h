// The time a frame occupies the wire, in bits: the stuffed bit count of its
// frame image (canFormatFrame of the library) plus the 3-bit intermission.
// Results are cached per frame content, per process.
#pragma once

#include "layout.h"

namespace qvirtual {

constexpr uint32_t INTERMISSION_BITS = 3;

// Frames with more than 8 data bytes (extended data length): the image of
// their first 8 bytes plus 8 bits for each further byte, all at the
// arbitration rate.
uint16_t wireBitsOf(const WireFrame &frame);

} // namespace qvirtual
