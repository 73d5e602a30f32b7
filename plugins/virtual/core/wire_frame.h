// Conversions between the three record formats and the bus's WireFrame.
// Frames keep their identifier word, length byte and data across formats; a
// classic record carries the first 8 data bytes, an X record all 64 and its
// flags; T and X records carry the timestamp.
#pragma once

#include "layout.h"

namespace qelva::virtual_bus {

WireFrame wireFrameOf(const FrameRecord &record);
WireFrame wireFrameOf(const FrameRecordT &record);
WireFrame wireFrameOf(const FrameRecordX &record);

void storeFrame(const WireFrame &frame, FrameRecord &record);
void storeFrame(const WireFrame &frame, FrameRecordT &record);
void storeFrame(const WireFrame &frame, FrameRecordX &record);

// The number of data bytes a frame carries: the length code of classic
// records (at most 8, none for a remote frame), the extended lengths with
// FRAMEX_FLAG_EXTENDED_LENGTH.
uint32_t dataBytesOf(const WireFrame &frame);

} // namespace qelva::virtual_bus
