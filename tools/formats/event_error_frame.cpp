#include "event_error_frame.h"

#include "error_frame.h"

#include <algorithm>
#include <cstring>

namespace qelva::tool {

bool captureErrorFrame(const CanFrame &event, CanFrame &errorFrame) {
    FrameRecord record{};
    record.id = event.id;
    record.len = event.length;
    std::memcpy(record.data, event.data, std::min<size_t>(event.length, sizeof record.data));
    ErrorFrame frame;
    if (!errorFrameOfEvent(record, frame))
        return false;
    errorFrame = CanFrame{};
    errorFrame.id = frame.canId;
    errorFrame.errorFrame = true;
    errorFrame.length = errorFrame.code = uint8_t(CAN_ERROR_LENGTH);
    std::memcpy(errorFrame.data, frame.data, CAN_ERROR_LENGTH);
    return true;
}

} // namespace qelva::tool
