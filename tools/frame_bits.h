// The bits a frame takes on the bus: the exact stuffed length from the
// library's frame image for classic frames, plus the 3 bits of intermission.
// FD frames have no image; their length is estimated from the fields at one
// bit rate, without stuff bits.
#pragma once

#include "can_frame.h"

#include <cstdint>

constexpr uint32_t INTERMISSION_BITS = 3;

uint32_t busBitsOf(const CanFrame &frame);
