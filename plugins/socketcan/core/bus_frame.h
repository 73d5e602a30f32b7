// One frame or event as the plug-in holds it between the kernel and the
// caller's records: the kit's frame, stamped with the receive time in
// microseconds of the kernel's clock (0: none), and whether this handle sent
// it. Records become frames and frames records through the kit; this file
// maps frames to and from the kernel's.
#pragma once

#include "frame.h"
#include "qelva.h"
#include "qelva_socketcan.h"

#include <cstdint>
#include <linux/can.h>
#include <type_traits>

namespace qelva::socketcan {

struct BusFrame : qelva::kit::Frame {
    bool own; // this handle sent it: QELVA_SOCKETCAN_FLAG_OWN in classic and T records
};

// Data bytes of an FD data length code, and the smallest code that holds n bytes.
uint8_t fdBytesOfCode(uint8_t code);
uint8_t fdCodeOfBytes(uint8_t bytes);

// A frame as the kernel's. Gives 0 and the frame's size (CAN_MTU or
// CANFD_MTU), or 87 for one no kernel frame can carry (an event identifier,
// a remote FD frame).
QelvaResult kernelFrameOf(const qelva::kit::Frame &from, canfd_frame &frame, size_t &size);

template <typename Record>
QelvaResult kernelFrameOf(const Record &record, canfd_frame &frame, size_t &size) {
    return kernelFrameOf(qelva::kit::frameOf(record), frame, size);
}

// A received kernel frame (size CAN_MTU or CANFD_MTU, not an error frame).
void busFrameOf(const canfd_frame &frame, size_t size, uint64_t timeUs, bool own, BusFrame &out);

// A held frame in a caller's record; a classic record gets the first 8 bytes.
template <typename Record> void storeRecord(const BusFrame &frame, Record &record) {
    qelva::kit::storeFrame(frame, record);
    if constexpr (!std::is_same_v<Record, FrameRecordX>)
        record.flags[0] = frame.own ? QELVA_SOCKETCAN_FLAG_OWN : 0u;
}

} // namespace qelva::socketcan
