/*
 * Rebuilds an event record from a kit frame, has errorFrameOfEvent map it, and wraps the result as
 * a kit error frame.
 */
#include "event_error_frame.h"

#include "error_frame.h"

#include <algorithm>
#include <cstring>

namespace qelva::tool {

bool captureErrorFrame(const qelva::kit::Frame &event, qelva::kit::Frame &errorFrame) {
    FrameRecord record{};
    record.id = event.id;
    record.len = qelva::kit::carriedBytesOf(event);
    // The copy is bounded by the record's own array, whatever length the frame claims.
    std::memcpy(record.data, event.data, std::min<size_t>(record.len, sizeof record.data));
    ErrorFrame frame;
    if (!errorFrameOfEvent(record, frame))
        return false;
    errorFrame = qelva::kit::errorFrameOf(frame.canId, frame.data, CAN_ERROR_LENGTH);
    return true;
}

} // namespace qelva::tool
