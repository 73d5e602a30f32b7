// Helpers shared by the bit-image tests: building records, reading images.
#pragma once

#include "qelva.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

inline FrameRecord makeFrame(uint32_t id, uint8_t len, std::initializer_list<uint8_t> data = {}) {
    FrameRecord frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.len = len;
    size_t index = 0;
    for (uint8_t byte : data)
        frame.data[index++] = byte;
    return frame;
}

inline int imageBit(const uint8_t *bytes, int k) {
    return (bytes[k / 8] >> (k % 8)) & 1;
}

// The stream as '0' and '1', bit 0 first.
inline std::string streamText(const FrameBitImage &image) {
    std::string text;
    for (int k = 0; k < image.bitCount; ++k)
        text += char('0' + imageBit(image.bitStream, k));
    return text;
}

inline std::vector<int> stuffIndexes(const FrameBitImage &image) {
    std::vector<int> indexes;
    for (int k = 0; k < 160; ++k)
        if (imageBit(image.stuffMask, k))
            indexes.push_back(k);
    return indexes;
}

// An image whose bytes all hold `fill`, to see which ones are written.
inline FrameBitImage filledImage(uint8_t fill) {
    FrameBitImage image;
    std::memset(&image, fill, sizeof image);
    return image;
}
