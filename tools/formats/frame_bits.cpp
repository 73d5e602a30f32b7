/*
 * Adds the 3 bits of intermission to the kit's wire count of a frame.
 */
#include "frame_bits.h"

#include "wire_bits.h"

namespace qelva::tool {

static_assert(INTERMISSION_BITS == qelva::kit::INTERMISSION_BITS, "one intermission");

uint32_t busBitsOf(const qelva::kit::Frame &frame) {
    return qelva::kit::wireBitsOf(frame).total() + INTERMISSION_BITS;
}

} // namespace qelva::tool
