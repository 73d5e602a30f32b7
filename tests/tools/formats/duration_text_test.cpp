// The frame's duration is printed with integers; its digits must be those
// of "%.3f" on every bit count and bit rate, half-way quotients included.
#include "duration_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace qelva::test {

using namespace qelva::tool;

namespace {

std::string printedByFormatter(uint32_t bits, uint64_t bitrate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", double(bits) * 1e6 / double(bitrate));
    return text;
}

std::string printed(uint32_t bits, uint64_t bitrate) {
    char text[DURATION_TEXT_SIZE];
    formatDuration(text, bits, bitrate);
    return text;
}

TEST(DurationText, KnownValues) {
    struct Case {
        uint32_t bits;
        uint64_t bitrate;
        const char *text;
    } cases[] = {
        {62, 500000, "124.000"},   {47, 83333, "564.002"},   {160, 10000, "16000.000"},
        {1, 3200000, "0.312"},     {3, 3200000, "0.938"},    {1, 2000000000, "0.001"},
        {255, 1, "255000000.000"}, {1, UINT32_MAX, "0.000"}, {135, 1000000, "135.000"},
        {111, 800000, "138.750"},  {77, 3, "25666666.667"},  {0, 500000, "0.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(printed(c.bits, c.bitrate), c.text) << c.bits << " bits at " << c.bitrate;
        EXPECT_EQ(printed(c.bits, c.bitrate), printedByFormatter(c.bits, c.bitrate));
    }
}

// Half-way quotients: bit rates of 2^a 5^b, where the quotient often ends in
// a 5 in the fourth decimal, exactly representable or not.
TEST(DurationText, HalfWayQuotientsAsTheFormatter) {
    for (uint64_t twos = 1; twos <= (uint64_t(1) << 31); twos *= 2)
        for (uint64_t rate = twos; rate <= UINT32_MAX; rate *= 5)
            for (uint32_t bits = 0; bits <= 300; ++bits)
                ASSERT_EQ(printed(bits, rate), printedByFormatter(bits, rate))
                    << bits << " bits at " << rate;
}

TEST(DurationText, RandomRatesAsTheFormatter) {
    std::mt19937_64 random(15);
    for (int i = 0; i < 200000; ++i) {
        uint32_t bits = uint32_t(random() % 400);
        uint64_t rate = 1 + random() % UINT32_MAX;
        ASSERT_EQ(printed(bits, rate), printedByFormatter(bits, rate))
            << bits << " bits at " << rate;
    }
}

} // namespace

} // namespace qelva::test
