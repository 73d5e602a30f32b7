// The SocketCAN error frame that stands for a controller event in a capture
// file, as the kit's frame: the mapping is error_frame's (the one the
// logs use), with the error flag and classes in the identifier word and the
// eight data bytes. Bit-rate, bus-load and user events have none.
#pragma once

#include "can_frame.h"

namespace qelva::tool {

// Fills `errorFrame` (marked as one, the identifier word raw) and returns
// true when the event has an error frame.
bool captureErrorFrame(const qelva::kit::Frame &event, qelva::kit::Frame &errorFrame);

} // namespace qelva::tool
