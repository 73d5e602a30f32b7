/*
 * Checks canFormatFrame against a second renderer, reference::renderFrame, on 200000 random pairs
 * of frame and selector. Both must return 0 and leave byte-identical images. The generator has a
 * fixed seed, so a failing round number leads to the same input on every run.
 */
#include "frame_support.h"
#include "reference_frame_image.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Random frames with many long runs: data bytes often all ones or all zeros.
FrameRecord randomFrame(std::mt19937 &random) {
    static const uint8_t RUNS[] = {0x00, 0xFF, 0x0F, 0xF0, 0x1F, 0xF8, 0x07, 0xE0};
    FrameRecord frame;
    for (uint8_t &byte : frame.flags)
        byte = uint8_t(random());
    frame.id = uint32_t(random());
    // A quarter of the ids keep only their top three bits and either bits 0 to 4 or bits 5 to 10,
    // which leaves long stretches of zeros.
    if (random() % 4 == 0)
        frame.id &= 0xE0000000u | (random() % 2 ? 0x1F : 0x7E0);
    frame.len = uint8_t(random());
    bool runs = random() % 2 == 0;
    for (uint8_t &byte : frame.data)
        byte = runs ? RUNS[random() % 8] : uint8_t(random());
    return frame;
}

uint32_t randomSelector(std::mt19937 &random) {
    uint32_t selector = uint32_t(random());
    if (random() % 2) // mostly the defined bits only
        selector &= 0x1FF;
    return selector;
}

TEST(FrameImageAgainstReference, RandomFramesAndSelectorsGiveTheSameImage) {
    std::mt19937 random(0x51E1FA);
    for (int round = 0; round < 200000; ++round) {
        FrameRecord frame = randomFrame(random);
        uint32_t selector = randomSelector(random);
        FrameBitImage expected;
        // Both images start from the same random bytes, so a byte that only one renderer writes
        // shows up as a difference.
        for (uint8_t &byte : reinterpret_cast<uint8_t(&)[sizeof expected]>(expected))
            byte = uint8_t(random());
        FrameBitImage got = expected;
        ASSERT_EQ(reference::renderFrame(frame, expected, selector), 0u);
        ASSERT_EQ(canFormatFrame(&frame, &got, selector), 0u);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "round " << round << std::hex << " id " << frame.id << " len " << int(frame.len)
            << " selector " << selector << "\n got      " << streamText(got) << "\n expected "
            << streamText(expected);
    }
}

} // namespace
