/*
 * Converts between the kit's frames and the kernel's classic and FD frames. On the way out the
 * extended length flag picks the layout, and the size handed back tells the socket code which one
 * was filled. On the way in that size picks the layout again. Lengths are codes on the kit's side
 * and byte counts on the kernel's, so both directions translate them and keep classic codes above
 * 8 intact.
 */
#include "bus_frame.h"

#include <algorithm>
#include <cstring>

namespace qelva::socketcan {

namespace {

constexpr uint8_t CLASSIC_MAX = 8;

canid_t kernelIdOf(uint32_t id, uint8_t len) {
    canid_t kernel = (id & EXTENDED_ID_FLAG) != 0 ? CAN_EFF_FLAG | (id & EXTENDED_ID_MASK)
                                                  : (id & STANDARD_ID_MASK);
    if ((len & REMOTE_FLAG) != 0)
        kernel |= CAN_RTR_FLAG;
    return kernel;
}

// Classic frames: codes 9..15 carry 8 bytes, the code itself goes in len8_dlc.
QelvaResult classicFrame(uint32_t id, uint8_t len, const uint8_t *data, canfd_frame &out,
                         size_t &size) {
    if (QELVA_IS_EVENT_ID(id))
        return QELVA_INVALID_PARAMETER;
    can_frame frame{};
    frame.can_id = kernelIdOf(id, len);
    uint8_t code = len & DLC_MASK;
    // Code 12 gives len 8 and len8_dlc 12; code 8 gives len 8 and leaves len8_dlc at 0.
    frame.len = std::min(code, CLASSIC_MAX);
    if (code > CLASSIC_MAX)
        frame.len8_dlc = code;
    // A remote frame keeps its length, which is the amount asked for, but carries no data.
    if ((len & REMOTE_FLAG) == 0)
        std::memcpy(frame.data, data, frame.len);
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, &frame, sizeof frame);
    size = CAN_MTU;
    return QELVA_SUCCESS;
}

} // namespace

uint8_t fdBytesOfCode(uint8_t code) {
    return static_cast<uint8_t>(qelva::kit::bytesOfCode(code, true));
}

uint8_t fdCodeOfBytes(uint8_t bytes) {
    uint8_t code = 0;
    // Stops at the first code with enough room: 10 bytes give code 9, which stands for 12. The
    // bound of 15 ends the search for counts above 64.
    while (code < 15 && fdBytesOfCode(code) < bytes)
        ++code;
    return code;
}

QelvaResult kernelFrameOf(const qelva::kit::Frame &from, canfd_frame &frame, size_t &size) {
    if ((from.flags & FRAMEX_FLAG_EXTENDED_LENGTH) == 0)
        return classicFrame(from.id, from.len, from.data, frame, size);
    // CAN FD has no remote frames, so the flag is refused here and not dropped silently.
    if (QELVA_IS_EVENT_ID(from.id) || (from.len & REMOTE_FLAG) != 0)
        return QELVA_INVALID_PARAMETER;
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = kernelIdOf(from.id, 0);
    frame.len = fdBytesOfCode(from.len);
    frame.flags = CANFD_FDF;
    if ((from.flags & FRAMEX_FLAG_BITRATE_SWITCH) != 0)
        frame.flags |= CANFD_BRS;
    if ((from.flags & FRAMEX_FLAG_ERROR_PASSIVE) != 0)
        frame.flags |= CANFD_ESI;
    std::memcpy(frame.data, from.data, frame.len);
    size = CANFD_MTU;
    return QELVA_SUCCESS;
}

void busFrameOf(const canfd_frame &frame, size_t size, uint64_t timeUs, bool own, BusFrame &out) {
    canid_t id = frame.can_id;
    // Clears the target first, as callers pass places that held earlier frames. It also zeroes the
    // padding when a length is rounded up to its code: 10 bytes received are stored as 12, the
    // last two 0.
    out = BusFrame{};
    out.id =
        (id & CAN_EFF_FLAG) != 0 ? EXTENDED_ID_FLAG | (id & CAN_EFF_MASK) : (id & CAN_SFF_MASK);
    out.timestamp = timeUs;
    out.own = own;
    if (size == CANFD_MTU) {
        uint8_t bytes = std::min<uint8_t>(frame.len, CANFD_MAX_DLEN);
        out.len = fdCodeOfBytes(bytes);
        out.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
        if ((frame.flags & CANFD_BRS) != 0)
            out.flags |= FRAMEX_FLAG_BITRATE_SWITCH;
        if ((frame.flags & CANFD_ESI) != 0)
            out.flags |= FRAMEX_FLAG_ERROR_PASSIVE;
        std::memcpy(out.data, frame.data, bytes);
        return;
    }
    const can_frame &classic = reinterpret_cast<const can_frame &>(frame);
    uint8_t bytes = std::min<uint8_t>(classic.len, CLASSIC_MAX);
    uint8_t code = bytes;
    // len8_dlc counts only beside a full 8 bytes and only from 9 to 15; otherwise the byte count
    // is the code.
    if (bytes == CLASSIC_MAX && classic.len8_dlc > CLASSIC_MAX && classic.len8_dlc <= 15)
        code = classic.len8_dlc;
    out.len = code;
    if ((id & CAN_RTR_FLAG) != 0) {
        out.len |= REMOTE_FLAG;
        bytes = 0;
    }
    std::memcpy(out.data, classic.data, bytes);
}

} // namespace qelva::socketcan
