// Helpers shared by the event text tests.
#pragma once

#include "qelva.h"

#include <cstring>
#include <initializer_list>
#include <string>

// Bytes not listed stay zero. The length is independent of the list, so a test can pair a short
// length with filled data; the list itself must fit the data array.
inline FrameRecord makeEvent(uint32_t id, uint8_t len, std::initializer_list<uint8_t> data) {
    FrameRecord event;
    std::memset(&event, 0, sizeof event);
    event.id = id;
    event.len = len;
    size_t index = 0;
    for (uint8_t byte : data)
        event.data[index++] = byte;
    return event;
}

inline FrameRecord busLoadEvent(uint64_t bits) {
    FrameRecord event = makeEvent(EVENT_BUSLOAD, 8, {});
    // Lowest byte first: 1000 is 0x3E8 and is stored as E8 03 followed by zeros.
    for (int index = 0; index < 8; ++index)
        event.data[index] = uint8_t(bits >> (8 * index));
    return event;
}

inline EventFormatState makeState(uint64_t tsFreq = 0, uint32_t baudrate = 0) {
    // Zeroing also clears ts_last, which stands for no previous bus load sample.
    EventFormatState state;
    std::memset(&state, 0, sizeof state);
    state.ts_freq = tsFreq;
    state.baudrate = baudrate;
    return state;
}

struct EventText {
    QelvaResult result;
    std::string text;
};

inline EventText formatEvent(const FrameRecord &event, EventFormatState &state) {
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    QelvaResult result = canFormatEvent(&event, &state, buffer, sizeof buffer);
    return {result, std::string(buffer)};
}
