/*
 * Pins down how formatBounded cuts, terminates and counts text, in two tests with a guard page
 * after the space so that a write past it faults.
 */
#include "guard_page.h"
#include "qelva/canerror/canerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qelva::canerror::formatBounded;

TEST(FormatBounded, SizeZeroWritesNothing) {
    char byte = 'x';
    formatBounded(&byte, 0, "%s", "text");
    EXPECT_EQ(byte, 'x');
}

TEST(FormatBounded, CutsAndTerminatesInsideTheSpace) {
    struct Case {
        uint32_t size;
        const char *kept;
        uint32_t length;
    } const cases[] = {
        {1, "", 0}, {2, "a", 1}, {6, "abcde", 5}, {7, "abcdef", 6}, {8, "abcdef", 6},
    };
    for (const Case &c : cases) {
        char *space = bytesBeforeGuardPage(c.size);
        std::memset(space, 'x', c.size);
        EXPECT_EQ(formatBounded(space, c.size, "abc%s", "def"), c.length) << c.size;
        EXPECT_EQ(std::string(space), c.kept) << c.size;
        // For size 8 the text ends at index 6, yet index 7 must be zero too.
        EXPECT_EQ(space[c.size - 1], '\0') << c.size;
    }
}

TEST(FormatBounded, LeavesTheBytesBetweenTextAndLastByte) {
    char space[10];
    std::memset(space, 'x', sizeof space);
    formatBounded(space, sizeof space, "%u", 42u);
    // The explicit length 10 keeps the comparison from stopping at the zero after 42.
    EXPECT_EQ(std::string(space, sizeof space), std::string("42\0xxxxxx\0", 10));
}

TEST(FormatBounded, SizesAboveTheSignedRangeSetOnlyTheFirstByte) {
    for (uint32_t size : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        // One byte is writable, so touching a second one would fault whatever size is claimed.
        char *space = bytesBeforeGuardPage(1);
        space[0] = 'x';
        EXPECT_EQ(formatBounded(space, size, "abc"), 0u);
        EXPECT_EQ(space[0], '\0');
    }
}

} // namespace
