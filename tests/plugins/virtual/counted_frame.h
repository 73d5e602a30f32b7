// Frames that carry a counter in their first four data bytes, so that a
// receiver can tell order, gaps and duplicates; shared by the virtual bus's
// test programs and their helper processes.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <cstring>

namespace qelva::test {

inline FrameRecord frame(uint32_t id, uint32_t counter = 0, uint8_t len = 4) {
    FrameRecord record{};
    record.id = id;
    record.len = len;
    std::memcpy(record.data, &counter, sizeof counter);
    return record;
}

inline uint32_t counterOf(const FrameRecord &record) {
    uint32_t counter;
    std::memcpy(&counter, record.data, sizeof counter);
    return counter;
}

} // namespace qelva::test
