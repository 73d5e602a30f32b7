// The core's host in the tests that drive it alone: the library linked with
// the test program.
#include "platform.h"

namespace qelva::virtual_bus {

QelvaResult hostFormatFrame(const FrameRecord *frame, FrameBitImage *image, uint32_t selector) {
    return canFormatFrame(frame, image, selector);
}

} // namespace qelva::virtual_bus
