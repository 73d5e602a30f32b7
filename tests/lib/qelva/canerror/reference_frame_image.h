// A plain, bit-at-a-time rendering of a frame's bit image, written from the
// rules of the bit image alone; the library's renderer is checked against it.
#pragma once

#include "qelva.h"

namespace qelva::test::reference {

QelvaResult renderFrame(const FrameRecord &frame, FrameBitImage &image, uint32_t selector);

} // namespace qelva::test::reference
