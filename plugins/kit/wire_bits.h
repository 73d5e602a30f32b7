// The exact bits a frame puts on the wire, from start of frame to the end of
// frame, for classic frames and frames with the extended data length (FD):
//   classic  SOF, identifier (SRR, IDE, extension), RTR, r1/r0, DLC, data and
//            the CRC-15 sequence with a stuff bit after every five equal bits
//            (the last one after the CRC if its last five bits are equal);
//            then CRC delimiter, ACK slot, ACK delimiter, 7 bits end of frame.
//   FD       SOF, identifier, RRS, IDE, FDF, res, BRS, ESI, DLC, data with
//            dynamic stuff bits; then the CRC field: the stuff count (the
//            dynamic stuff bits modulo 8, Gray-coded, and an even parity bit)
//            and CRC-17 (up to 16 data bytes) or CRC-21, with a fixed stuff
//            bit before the stuff count and after every fourth bit of it; the
//            CRC covers the dynamic stuff bits and the stuff count. Then the
//            same delimiters and end of frame as classic frames.
// With FRAMEX_FLAG_BITRATE_SWITCH the bits after BRS up to the last CRC bit
// run at the data bit rate, all others at the nominal one. Between two frames
// the bus also spends the 3 bits of intermission, which are not counted here.
// Events are not frames on the wire: they take no bits.
#pragma once

#include "frame.h"

#include <cstdint>

namespace qelva::kit {

constexpr uint32_t INTERMISSION_BITS = 3;
// The longest frame: 29-bit identifier, 64 data bytes, every stuff bit.
constexpr uint32_t MAX_WIRE_BITS = 800;

struct WireBits {
    uint32_t nominal = 0; // bits at the nominal (arbitration) bit rate
    uint32_t data = 0;    // bits at the data bit rate
    uint32_t total() const { return nominal + data; }
};

WireBits wireBitsOf(const Frame &frame);

// The frame's bits in bus order, bit k at bit k % 8 of byte k / 8, with the
// field boundaries that matter for timing.
struct WireImage {
    uint8_t bits[MAX_WIRE_BITS / 8] = {};
    uint32_t count = 0;
    WireBits rates;
    uint32_t stuffBits = 0;      // dynamic stuff bits
    uint32_t fixedStuffBits = 0; // of the FD CRC field
    uint32_t crc = 0;            // the CRC sequence sent (15, 17 or 21 bits)
    uint32_t bit(uint32_t k) const { return (bits[k / 8] >> (k % 8)) & 1u; }
};

// False, with an empty image, for events.
bool wireImageOf(const Frame &frame, WireImage &image);

// Nanoseconds the bits take at the two rates (bits per second, not 0).
uint64_t wireTimeNs(const WireBits &bits, uint32_t nominalRate, uint32_t dataRate);

// The bits a frame holds a bus of one bit rate for: its wire bits, every one
// at that rate (the data phase of a frame with FRAMEX_FLAG_BITRATE_SWITCH is
// not shortened), and the intermission. Short frames' counts are cached per
// thread, so that a bus may count every frame it sends.
uint16_t bitsOnBusOf(const Frame &frame);

} // namespace qelva::kit
