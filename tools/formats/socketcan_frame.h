// CAN frames in the layout of SocketCAN capture records (link type 227):
// the identifier word in network byte order with the kernel's flag bits
// (29-bit, remote, error frame), the data length, then the FD flags or the
// classic frame's raw length code, and the data. Classic frames take 16
// bytes, FD frames 72, as the kernel hands them to a capture.
#pragma once

#include "can_frame.h"

#include <cstddef>
#include <cstdint>

namespace qelva::tool {

constexpr uint16_t SOCKETCAN_LINK_TYPE = 227;
constexpr size_t SOCKETCAN_CLASSIC_SIZE = 16;
constexpr size_t SOCKETCAN_FD_SIZE = 72;

constexpr uint32_t SOCKETCAN_EXTENDED_FLAG = 0x80000000u;
constexpr uint32_t SOCKETCAN_REMOTE_FLAG = 0x40000000u;
constexpr uint32_t SOCKETCAN_ERROR_FLAG = 0x20000000u;

// Writes the record of a frame (not an event) into `out`, which holds at
// least SOCKETCAN_FD_SIZE bytes; returns its size.
size_t encodeSocketCan(const qelva::kit::Frame &frame, uint8_t *out);

// Reads a record of `size` bytes; returns nullptr or the reason for refusing.
// Error frames come back marked as such, the identifier word as it was.
const char *decodeSocketCan(const uint8_t *record, size_t size, qelva::kit::Frame &frame);

} // namespace qelva::tool
