// One frame or event as the plug-in holds it between the kernel and the
// caller's records, and its conversions to the three record formats and to
// the kernel's frame.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <linux/can.h>

namespace qelva::socketcan {

struct BusFrame {
    uint32_t id;     // the library's identifier word (EXTENDED_ID_FLAG, or an event id)
    uint8_t len;     // data length code in bits 3..0, REMOTE_FLAG
    uint8_t flags;   // FRAMEX_FLAG_ bits
    uint8_t size;    // data bytes held (0..64)
    uint8_t own;     // 1: this handle sent it
    uint64_t timeUs; // receive time, microseconds of the kernel's clock (0: none)
    uint8_t data[64];
};

// Data bytes of an FD data length code, and the smallest code that holds n bytes.
uint8_t fdBytesOfCode(uint8_t code);
uint8_t fdCodeOfBytes(uint8_t bytes);

// A caller's record as the kernel's frame. Gives 0 and the frame's size
// (CAN_MTU or CANFD_MTU), or 87 for a record no frame can carry (an event
// identifier, a remote FD frame).
QelvaResult kernelFrameOf(const FrameRecord &record, canfd_frame &frame, size_t &size);
QelvaResult kernelFrameOf(const FrameRecordT &record, canfd_frame &frame, size_t &size);
QelvaResult kernelFrameOf(const FrameRecordX &record, canfd_frame &frame, size_t &size);

// A received kernel frame (size CAN_MTU or CANFD_MTU, not an error frame).
void busFrameOf(const canfd_frame &frame, size_t size, uint64_t timeUs, bool own, BusFrame &out);

// A held frame in a caller's record; a classic record gets the first 8 bytes.
void storeRecord(const BusFrame &frame, FrameRecord &record);
void storeRecord(const BusFrame &frame, FrameRecordT &record);
void storeRecord(const BusFrame &frame, FrameRecordX &record);

} // namespace qelva::socketcan
