#include "frame_bits.h"

#include "wire_frame.h"

#include <atomic>
#include <cstring>

namespace qvirtual {

namespace {

// A direct-mapped cache of frame contents and their bit counts. Each entry is
// guarded by its own sequence word (odd while written), so that threads share
// it without a lock; a torn read is detected and recomputed.
struct CacheEntry {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> id{0};
    std::atomic<uint32_t> len{0};
    std::atomic<uint64_t> data{0};
    std::atomic<uint32_t> bits{0}; // 0: empty
};

constexpr uint32_t CACHE_SIZE = 256;
CacheEntry cache[CACHE_SIZE];

uint16_t imageBits(uint32_t id, uint8_t len, uint64_t data) {
    FrameRecord record{};
    record.id = id;
    record.len = len;
    std::memcpy(record.data, &data, sizeof record.data);
    FrameBitImage image{};
    if (canFormatFrame(&record, &image, 0) != QELVA_SUCCESS)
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
    uint32_t before = entry.sequence.load(std::memory_order_acquire);
    if ((before & 1) == 0 && entry.bits.load(std::memory_order_relaxed) != 0 &&
        entry.id.load(std::memory_order_relaxed) == id &&
        entry.len.load(std::memory_order_relaxed) == len &&
        entry.data.load(std::memory_order_relaxed) == data) {
        uint32_t bits = entry.bits.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.sequence.load(std::memory_order_relaxed) == before)
            return static_cast<uint16_t>(bits);
    }
    uint16_t bits = imageBits(id, len, data);
    uint32_t current = entry.sequence.load(std::memory_order_relaxed);
    if ((current & 1) == 0 &&
        entry.sequence.compare_exchange_strong(current, current + 1, std::memory_order_acquire)) {
        entry.id.store(id, std::memory_order_relaxed);
        entry.len.store(len, std::memory_order_relaxed);
        entry.data.store(data, std::memory_order_relaxed);
        entry.bits.store(bits, std::memory_order_relaxed);
        entry.sequence.store(current + 2, std::memory_order_release);
    }
    return bits;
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
