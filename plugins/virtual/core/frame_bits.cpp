#include "frame_bits.h"

#include "platform.h"
#include "wire_frame.h"

#include <cstring>

namespace qvirtual {

namespace {

// A direct-mapped cache of frame contents and their bit counts, one per
// thread, so that it needs no lock.
struct CacheEntry {
    uint32_t id = 0;
    uint32_t len = 0;
    uint64_t data = 0;
    uint32_t bits = 0; // 0: empty
};

constexpr uint32_t CACHE_SIZE = 256;
thread_local CacheEntry cache[CACHE_SIZE];

uint16_t imageBits(uint32_t id, uint8_t len, uint64_t data) {
    FrameRecord record{};
    record.id = id;
    record.len = len;
    std::memcpy(record.data, &data, sizeof record.data);
    FrameBitImage image{};
    if (hostFormatFrame(&record, &image, 0) != QELVA_SUCCESS)
        return 0;
    return image.bitCount;
}

uint32_t slotOf(uint32_t id, uint8_t len, uint64_t data) {
    uint64_t h = (static_cast<uint64_t>(id) << 8 | len) * 0x9E3779B97F4A7C15ull;
    h ^= data * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>(h >> 56) % CACHE_SIZE;
}

uint16_t classicBits(uint32_t id, uint8_t len, uint64_t data) {
    CacheEntry &entry = cache[slotOf(id, len, data)];
    if (entry.bits == 0 || entry.id != id || entry.len != len || entry.data != data) {
        entry.id = id;
        entry.len = len;
        entry.data = data;
        entry.bits = imageBits(id, len, data);
    }
    return static_cast<uint16_t>(entry.bits);
}

} // namespace

uint16_t wireBitsOf(const WireFrame &frame) {
    // What the image depends on: the identifier as sent, the length byte's
    // code and remote flag, and the data bytes it carries.
    uint32_t id = frame.id & EXTENDED_ID_FLAG ? frame.id & (EXTENDED_ID_FLAG | EXTENDED_ID_MASK)
                                              : frame.id & STANDARD_ID_MASK;
    uint32_t bytes = dataBytesOf(frame);
    uint8_t len = frame.len & (DLC_MASK | REMOTE_FLAG);
    uint64_t data = 0;
    uint32_t classic = bytes > 8 ? 8 : bytes;
    std::memcpy(&data, frame.data, classic);
    if (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH)
        len = static_cast<uint8_t>((len & REMOTE_FLAG) | (bytes > 8 ? 8 : bytes));
    uint32_t bits = classicBits(id, len, data) + INTERMISSION_BITS;
    if (bytes > 8)
        bits += 8 * (bytes - 8);
    return static_cast<uint16_t>(bits);
}

} // namespace qvirtual
