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
#include <cstring>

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

// The frame a record gives, built in place: a batch's frames are built
// where they go (one returned through a temporary is stored in pieces and
// then loaded whole, and the load waits for the stores).
template <typename ClassicRecord>
inline void loadClassicFrame(const ClassicRecord &record, Frame &frame) {
    frame = Frame{};
    frame.id = record.id;
    frame.len = record.len;
    std::memcpy(frame.data, record.data, CLASSIC_DATA_BYTES);
}

inline void loadFrame(const FrameRecord &record, Frame &frame) {
    loadClassicFrame(record, frame);
}

inline void loadFrame(const FrameRecordT &record, Frame &frame) {
    loadClassicFrame(record, frame);
}

inline void loadFrame(const FrameRecordX &record, Frame &frame) {
    frame = Frame{};
    frame.id = record.id;
    frame.len = record.len;
    frame.flags = record.flags;
    std::memcpy(frame.data, record.data, sizeof frame.data);
}

template <typename Record> inline Frame frameOf(const Record &record) {
    Frame frame;
    loadFrame(record, frame);
    return frame;
}

namespace detail {

template <typename Record> inline void storeTimestamp(const Frame &frame, Record &record) {
    record.timestampLow = static_cast<uint32_t>(frame.timestamp);
    record.timestampHigh = static_cast<uint32_t>(frame.timestamp >> 32);
}

} // namespace detail

inline void storeFrame(const Frame &frame, FrameRecord &record) {
    record = FrameRecord{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA_BYTES);
}

inline void storeFrame(const Frame &frame, FrameRecordT &record) {
    record = FrameRecordT{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, CLASSIC_DATA_BYTES);
    detail::storeTimestamp(frame, record);
}

inline void storeFrame(const Frame &frame, FrameRecordX &record) {
    record = FrameRecordX{};
    record.id = frame.id;
    record.len = frame.len;
    record.flags = frame.flags;
    detail::storeTimestamp(frame, record);
    std::memcpy(record.data, frame.data, sizeof record.data);
}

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
