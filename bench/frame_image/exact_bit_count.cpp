/*
 * Lays a frame's fields into a BitLine, most significant bit first, appends the CRC of the bits so
 * far, counts the stuff bits over the whole line and adds the fixed tail, which is not stuffed. No
 * state is kept between calls.
 */
#include "exact_bit_count.h"

namespace qelva::bench::comparison {

namespace {

constexpr uint32_t TAIL_BITS = 10; // CRC delimiter, acknowledge slot and delimiter, end of frame

struct BitLine {
    // The longest line, 29-bit with 8 data bytes, is 39 + 64 + 15 = 118 bits; put does not check.
    uint8_t bit[128];
    uint32_t count = 0;

    void put(uint32_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;)
            bit[count++] = uint8_t((value >> i) & 1u);
    }
};

uint32_t crc15(const BitLine &line) {
    uint32_t crc = 0;
    for (uint32_t k = 0; k < line.count; ++k) {
        uint32_t t = line.bit[k] ^ ((crc >> 14) & 1u);
        crc = (crc << 1) & 0x7FFFu;
        if (t != 0)
            crc ^= 0x4599u;
    }
    return crc;
}

uint32_t stuffBits(const BitLine &line) {
    uint32_t stuffed = 0;
    uint32_t run = 1;
    uint8_t last = line.bit[0];
    for (uint32_t k = 1; k < line.count; ++k) {
        if (line.bit[k] == last) {
            if (++run == 5) {
                ++stuffed;
                // So 000001111 needs two: a 1 after the zeros, which with four ones makes five.
                last = uint8_t(!last); // the stuff bit starts the next run
                run = 1;
            }
        } else {
            last = line.bit[k];
            run = 1;
        }
    }
    return stuffed;
}

} // namespace

uint32_t exactFrameBits(const FrameRecord &frame) {
    BitLine line;
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    bool remote = (frame.len & REMOTE_FLAG) != 0;
    uint32_t code = frame.len & DLC_MASK;
    // Codes 9 to 15 still carry 8 bytes, though the code itself is sent unchanged.
    uint32_t bytes = remote ? 0 : (code < 8 ? code : 8);
    line.put(0, 1);
    if (extended) {
        line.put((frame.id >> 18) & 0x7FFu, 11);
        line.put(3, 2);
        line.put(frame.id & 0x3FFFFu, 18);
    } else {
        line.put(frame.id & 0x7FFu, 11);
    }
    line.put(remote ? 1 : 0, 1);
    line.put(0, 2);
    line.put(code, 4);
    for (uint32_t byte = 0; byte < bytes; ++byte)
        line.put(frame.data[byte], 8);
    line.put(crc15(line), 15);
    return line.count + stuffBits(line) + TAIL_BITS;
}

} // namespace qelva::bench::comparison
