// Conversions between the library's frame records and protocol frames.
// A record that the protocol cannot carry (an event, a classic data length
// code above 8, an FD remote request) is refused. X records with
// FRAMEX_FLAG_EXTENDED_LENGTH become FD frames; an FD frame stored in a
// classic or T record keeps its length code and its first 8 bytes, as the
// local buses hand FD frames to such readers.
#pragma once

#include "message.h"
#include "qelva.h"

namespace qelva::socketcand {

// A received frame with its timestamp in microseconds.
struct TimedFrame {
    Frame frame;
    uint64_t timestampUs = 0;
};

bool frameOf(const FrameRecord &record, Frame &frame);
bool frameOf(const FrameRecordT &record, Frame &frame);
bool frameOf(const FrameRecordX &record, Frame &frame);

// Records get the frame's identifier word, length byte and data; T and X
// records the timestamp.
void storeFrame(const TimedFrame &timed, FrameRecord &record);
void storeFrame(const TimedFrame &timed, FrameRecordT &record);
void storeFrame(const TimedFrame &timed, FrameRecordX &record);

// The data bytes an X record carries (none for a remote request).
uint32_t dataBytesOf(const FrameRecordX &record);

// The identifier word of a frame (EXTENDED_ID_FLAG for 29-bit ones).
uint32_t idWordOf(const Frame &frame);

} // namespace qelva::socketcand
