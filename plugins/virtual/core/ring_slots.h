// A frame into and out of a receive ring's slot (layout.h): the head always,
// the wide part only for a frame whose bytes past the head are not all zero
// (an X record's data beyond a classic frame's eight bytes).
#pragma once

#include "layout.h"

#include <cstring>

namespace qelva::virtual_bus {

inline bool allZero(const uint8_t *bytes) {
    static_assert(RX_WIDE_BYTES % sizeof(uint64_t) == 0, "the wide part in words");
    uint64_t any = 0;
    for (size_t i = 0; i < RX_WIDE_BYTES; i += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        any |= word;
    }
    return any == 0;
}

// Stores frame at the ring's slot index (already reduced to the ring).
inline void storeInRing(Port &port, uint32_t index, const WireFrame &frame) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&frame);
    RxSlot slot;
    std::memcpy(slot.head, bytes, RX_HEAD_BYTES);
    slot.wide = allZero(bytes + RX_HEAD_BYTES) ? 0 : 1;
    slot.reserved = 0;
    if (slot.wide)
        std::memcpy(port.rxWide[index].bytes, bytes + RX_HEAD_BYTES, RX_WIDE_BYTES);
    port.rx[index] = slot; // the whole slot, so that its line is written whole
}

// The frame at the ring's slot index, whole.
inline WireFrame frameInRing(const Port &port, uint32_t index) {
    WireFrame frame;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&frame);
    const RxSlot &slot = port.rx[index];
    std::memcpy(bytes, slot.head, RX_HEAD_BYTES);
    if (slot.wide)
        std::memcpy(bytes + RX_HEAD_BYTES, port.rxWide[index].bytes, RX_WIDE_BYTES);
    else
        std::memset(bytes + RX_HEAD_BYTES, 0, RX_WIDE_BYTES);
    return frame;
}

} // namespace qelva::virtual_bus
