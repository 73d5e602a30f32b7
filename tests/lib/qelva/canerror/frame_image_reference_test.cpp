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
        for (uint8_t &byte : reinterpret_cast<uint8_t(&)[sizeof expected]>(expected))
            byte = uint8_t(random());
        FrameBitImage got = expected;
        ASSERT_EQ(qelva::test::reference::renderFrame(frame, expected, selector), 0u);
        ASSERT_EQ(canFormatFrame(&frame, &got, selector), 0u);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << "round " << round << std::hex << " id " << frame.id << " len " << int(frame.len)
            << " selector " << selector << "\n got      " << streamText(got) << "\n expected "
            << streamText(expected);
    }
}

} // namespace

// Every frame shape (both identifier kinds, every length code, data and
// remote) under every defined selector, on data that is random or made of
// long runs, so that stuff bits fall on every field boundary and at the end
// of the CRC sequence.
TEST(FrameImageAgainstReference, EveryShapeUnderEverySelector) {
    std::mt19937 random(0xC0FFEE);
    static const uint8_t PATTERNS[] = {0x00, 0xFF, 0x83, 0x7C, 0xE0, 0x1F};
    for (uint32_t shape = 0; shape < 2 * 16 * 2; ++shape) {
        bool extended = shape % 2 != 0;
        uint8_t len = uint8_t((shape / 2) % 16 | (shape >= 32 ? REMOTE_FLAG : 0));
        for (int sample = 0; sample < 3; ++sample) {
            FrameRecord frame = makeFrame(0, len);
            frame.id = extended ? EXTENDED_ID_FLAG | (uint32_t(random()) & EXTENDED_ID_MASK)
                                : uint32_t(random()) & STANDARD_ID_MASK;
            if (sample == 0)
                frame.id &= extended ? 0xE0000000u | 0x3F : 0x3;
            for (uint8_t &byte : frame.data)
                byte = sample == 2 ? uint8_t(random()) : PATTERNS[random() % 6];
            for (uint32_t selector = 0; selector < 0x200; ++selector) {
                FrameBitImage expected;
                std::memset(&expected, 0xA5, sizeof expected);
                FrameBitImage got = expected;
                ASSERT_EQ(qelva::test::reference::renderFrame(frame, expected, selector), 0u);
                ASSERT_EQ(canFormatFrame(&frame, &got, selector), 0u);
                ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                    << std::hex << "id " << frame.id << " len " << int(len) << " selector "
                    << selector << "\n got      " << streamText(got) << "\n expected "
                    << streamText(expected);
            }
        }
    }
}

// Frames whose stuffed fields are as long as they get: 29-bit identifiers and
// eight data bytes of one value give a stuff bit every four or five bits.
TEST(FrameImageAgainstReference, MostStuffBits) {
    for (uint32_t id : {0x20000000u, 0x3FFFFFFFu, 0x20000001u, 0x3FFFFFFEu, 0x0u, 0x7FFu}) {
        for (uint8_t value : {0x00, 0xFF, 0x0F, 0xF0, 0x78, 0x87}) {
            FrameRecord frame = makeFrame(id, 8);
            std::memset(frame.data, value, sizeof frame.data);
            for (uint32_t selector : {0x0u, 0x88u, 0x8Au, 0x43u, 0x48u, 0xC0u}) {
                FrameBitImage expected{};
                FrameBitImage got{};
                qelva::test::reference::renderFrame(frame, expected, selector);
                ASSERT_EQ(canFormatFrame(&frame, &got, selector), 0u);
                ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                    << std::hex << "id " << id << " value " << int(value) << " selector "
                    << selector;
            }
        }
    }
}

// Every 11-bit identifier, without data and with one byte, plain and with a
// stuff bit left out from each field: the header's runs fall on every chunk
// boundary of the renderer's eight-bit steps, before and after the padding
// in front of the start of frame.
TEST(FrameImageAgainstReference, EveryStandardIdentifier) {
    const uint32_t selectors[] = {0x00, 0x43, 0x4C, 0x82, 0x85, 0x89, 0x8B, 0x8A, 0x88, 0xC0};
    for (uint32_t id = 0; id <= STANDARD_ID_MASK; ++id) {
        for (uint8_t len : {uint8_t(0), uint8_t(1), uint8_t(REMOTE_FLAG | 3)}) {
            FrameRecord frame = makeFrame(id, len, {uint8_t(id >> 3)});
            for (uint32_t selector : selectors) {
                FrameBitImage expected;
                std::memset(&expected, 0x5A, sizeof expected);
                FrameBitImage got = expected;
                qelva::test::reference::renderFrame(frame, expected, selector);
                ASSERT_EQ(canFormatFrame(&frame, &got, selector), 0u);
                ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                    << std::hex << "id " << id << " len " << int(len) << " selector " << selector;
            }
        }
    }
}
