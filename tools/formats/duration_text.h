// A frame's duration on the bus as text: microseconds with three decimals.
#pragma once

#include <cstdint>

namespace qelva::tool {

constexpr unsigned DURATION_TEXT_SIZE = 32;

// The digits "%.3f" prints for bits * 10^6 / bitrate (bitrate above 0),
// found with integers: the floating-point formatter costs the program more
// at start-up than the rest of the command.
void formatDuration(char (&text)[DURATION_TEXT_SIZE], uint32_t bits, uint64_t bitrate);

} // namespace qelva::tool
