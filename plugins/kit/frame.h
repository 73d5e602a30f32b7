// One frame as every plug-in handles it: any of the three record formats
// (classic, T, X) in one form, and the conversions between it and the
// records. Frames keep their identifier word, length byte and data across
// formats; a classic record carries the first 8 data bytes, an X record all
// 64 and its flags. A frame taken from a record carries no timestamp (0):
// the bus stamps it.
//
// The layout is the virtual bus's frame in its shared segment, which other
// processes (and other builds of the plug-in) read: it is asserted in
// frame.cpp and must not change.
#pragma once

#include "qelva.h"

#include <cstddef>
#include <cstdint>

namespace qelva::kit {

constexpr size_t CLASSIC_DATA_BYTES = sizeof(FrameRecord::data);
constexpr size_t MAX_DATA_BYTES = sizeof(FrameRecordX::data);

struct Frame {
    uint32_t id;        // identifier word: 11-bit, EXTENDED_ID_FLAG | 29-bit, or an event id
    uint8_t len;        // data length code in bits 3..0, REMOTE_FLAG in bit 4
    uint8_t flags;      // FRAMEX_FLAG_* bits; 0 for frames sent as FrameRecord(T)
    uint16_t wireBits;  // the bus's count of its bits (see bitsOnBusOf); 0: not counted
    uint64_t timestamp; // microseconds of the bus's clock
    uint8_t data[MAX_DATA_BYTES];
};

Frame frameOf(const FrameRecord &record);
Frame frameOf(const FrameRecordT &record);
Frame frameOf(const FrameRecordX &record);

void storeFrame(const Frame &frame, FrameRecord &record);
void storeFrame(const Frame &frame, FrameRecordT &record);
void storeFrame(const Frame &frame, FrameRecordX &record);

// The record formats that carry a timestamp.
template <typename Record> inline constexpr bool CARRIES_TIMESTAMP = true;
template <> inline constexpr bool CARRIES_TIMESTAMP<FrameRecord> = false;

// The bytes a length code stands for: 0 to 8 (9 to 15 carry 8) for classic
// frames, 0 to 8, 12, 16, 20, 24, 32, 48, 64 with the extended data length.
uint32_t bytesOfCode(uint8_t code, bool extendedLength);

// The data bytes a frame carries: none for a remote frame (there are no
// remote frames with the extended data length: REMOTE_FLAG makes a classic one).
uint32_t dataBytesOf(const Frame &frame);

bool isExtendedLength(const Frame &frame);

// The plug-in's clock: microseconds since the plug-in was loaded.
uint64_t nowMicroseconds();

} // namespace qelva::kit
