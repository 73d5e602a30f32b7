// The kit's reading of hex and decimal fields: whole fields only, bounded
// digit counts, both cases of hex digits.
#include "number_text.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::kit;

struct HexCase {
    const char *text;
    size_t maxDigits;
    bool valid;
    uint32_t value;
};

TEST(KitNumberText, HexFieldsAreReadWholeAndBounded) {
    const HexCase cases[] = {
        {"0", 1, true, 0},                 // one digit
        {"7ff", 3, true, 0x7FF},           // lower case
        {"7FF", 3, true, 0x7FF},           // upper case
        {"1FFFFFFF", 8, true, 0x1FFFFFFF}, // a 29-bit identifier
        {"FFFFFFFF", 8, true, 0xFFFFFFFF}, // every bit of 32
        {"", 8, false, 0},                 // no digit
        {"1234", 3, false, 0},             // more digits than allowed
        {"123456789", 9, false, 0},        // beyond 32 bits, whatever is allowed
        {"12G", 3, false, 0},              // not a digit
        {"0x1", 3, false, 0},              // no prefix
        {"-1", 2, false, 0},               // no sign
        {" 1", 2, false, 0},               // no space
    };
    for (const HexCase &c : cases) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(parseHex(c.text, c.maxDigits, value), c.valid) << c.text;
        EXPECT_EQ(value, c.valid ? c.value : 0xDEADBEEF) << c.text; // untouched on failure
    }
}

TEST(KitNumberText, DecimalFieldsAreReadWholeAndBounded) {
    uint64_t value = 0;
    EXPECT_TRUE(parseDecimal("64", 2, value));
    EXPECT_EQ(value, 64u);
    EXPECT_TRUE(parseDecimal("9999999999999999999", 19, value));
    EXPECT_EQ(value, 9999999999999999999ull);
    EXPECT_FALSE(parseDecimal("64", 1, value));
    EXPECT_FALSE(parseDecimal("6a", 2, value));
    EXPECT_FALSE(parseDecimal("", 2, value));
    EXPECT_FALSE(parseDecimal("+1", 2, value));
    EXPECT_FALSE(parseDecimal("18446744073709551616", 20, value)); // would overflow
}

TEST(KitNumberText, DigitsAndBytes) {
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('g'), -1);
    EXPECT_EQ(hexDigitValue('\0'), -1);
    EXPECT_EQ(decimalDigitValue('9'), 9);
    EXPECT_EQ(decimalDigitValue('a'), -1);
    char out[2];
    writeHexByte(0xA5, out);
    EXPECT_EQ(std::string_view(out, 2), "A5");
    writeHexByte(0x0F, out);
    EXPECT_EQ(std::string_view(out, 2), "0F");
}

} // namespace
