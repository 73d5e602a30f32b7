// The bits a frame takes on the bus: the exact count of the plug-in kit
// (stuff bits; for FD frames the stuff count, the fixed stuff bits and
// CRC-17/21), the same for classic frames as the library's frame image, plus
// the 3 bits of intermission. Bus load counts every bit at the one bit rate
// it is given.
#pragma once

#include "can_frame.h"

#include <cstdint>

namespace qelva::tool {

constexpr uint32_t INTERMISSION_BITS = 3;

uint32_t busBitsOf(const qelva::kit::Frame &frame);

} // namespace qelva::tool
