// The library that loaded the plug-in on Windows: qelva.dll, imported by
// name, so that its functions are the ones of the process's only copy.
#include "platform.h"

namespace qelva::virtual_bus {

QelvaResult hostFormatFrame(const FrameRecord *frame, FrameBitImage *image, uint32_t selector) {
    return canFormatFrame(frame, image, selector);
}

} // namespace qelva::virtual_bus
