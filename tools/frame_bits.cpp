#include "frame_bits.h"

namespace {

// SOF, identifier, control bits and DLC up to the data field.
constexpr uint32_t FD_STANDARD_HEADER = 1 + 11 + 1 + 1 + 1 + 1 + 1 + 1 + 4;
constexpr uint32_t FD_EXTENDED_HEADER = FD_STANDARD_HEADER + 18 + 2;
// Stuff count, CRC (17 or 21 bits), delimiters, ACK, end of frame.
constexpr uint32_t FD_SHORT_TRAILER = 4 + 17 + 1 + 1 + 1 + 7;
constexpr uint32_t FD_LONG_TRAILER = 4 + 21 + 1 + 1 + 1 + 7;
constexpr uint8_t FD_SHORT_CRC_BYTES = 16;

} // namespace

uint32_t busBitsOf(const CanFrame &frame) {
    if (frame.fd) {
        bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
        return (extended ? FD_EXTENDED_HEADER : FD_STANDARD_HEADER) + 8u * frame.length +
               (frame.length <= FD_SHORT_CRC_BYTES ? FD_SHORT_TRAILER : FD_LONG_TRAILER) +
               INTERMISSION_BITS;
    }
    FrameRecord record = classicRecordOf(frame);
    FrameBitImage image{};
    if (canFormatFrame(&record, &image, 0) != QELVA_SUCCESS)
        return 0;
    return image.bitCount + INTERMISSION_BITS;
}
