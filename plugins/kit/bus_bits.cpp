// The bits of a frame on a bus of one bit rate, with a per-thread cache of
// the short frames' counts (a bus at memory speed counts every frame).
#include "wire_bits.h"

#include <cstring>

namespace qelva::kit {

namespace {

// A direct-mapped cache of short frames and their bit counts, one per
// thread, so that it needs no lock.
struct CacheEntry {
    uint32_t id = 0;
    uint8_t len = 0;
    uint8_t flags = 0;
    uint64_t data = 0;
    uint32_t bits = 0; // 0: empty
};

constexpr uint32_t CACHE_SIZE = 256;
constexpr uint32_t CACHED_BYTES = 8;
constexpr uint8_t FLAGS_THAT_COUNT =
    FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH | FRAMEX_FLAG_ERROR_PASSIVE;
thread_local CacheEntry cache[CACHE_SIZE];

uint32_t countedBits(uint32_t id, uint8_t len, uint8_t flags, const uint8_t *data, uint32_t bytes) {
    Frame frame{};
    frame.id = id;
    frame.len = len;
    frame.flags = flags;
    std::memcpy(frame.data, data, bytes);
    return wireBitsOf(frame).total() + INTERMISSION_BITS;
}

uint32_t slotOf(uint32_t id, uint8_t len, uint8_t flags, uint64_t data) {
    uint64_t h =
        (static_cast<uint64_t>(id) << 16 | uint32_t(flags) << 8 | len) * 0x9E3779B97F4A7C15ull;
    h ^= data * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>(h >> 56) % CACHE_SIZE;
}

} // namespace

uint16_t bitsOnBusOf(const Frame &frame) {
    static_assert(MAX_WIRE_BITS + INTERMISSION_BITS <= 0xFFFF, "a count fits Frame.wireBits");
    // What the bits depend on: the identifier as sent, the length byte's
    // code and remote flag, the flags of the wire format, the data it carries.
    uint32_t id = frame.id & EXTENDED_ID_FLAG ? frame.id & (EXTENDED_ID_FLAG | EXTENDED_ID_MASK)
                                              : frame.id & STANDARD_ID_MASK;
    uint8_t len = frame.len & (DLC_MASK | REMOTE_FLAG);
    uint8_t flags = frame.flags & FLAGS_THAT_COUNT;
    uint32_t bytes = dataBytesOf(frame);
    if (bytes > CACHED_BYTES)
        return static_cast<uint16_t>(countedBits(id, len, flags, frame.data, bytes));
    uint64_t data = 0;
    std::memcpy(&data, frame.data, bytes);
    CacheEntry &entry = cache[slotOf(id, len, flags, data)];
    if (entry.bits == 0 || entry.id != id || entry.len != len || entry.flags != flags ||
        entry.data != data) {
        entry.id = id;
        entry.len = len;
        entry.flags = flags;
        entry.data = data;
        entry.bits = countedBits(id, len, flags, frame.data, bytes);
    }
    return static_cast<uint16_t>(entry.bits);
}

} // namespace qelva::kit
