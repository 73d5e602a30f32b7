// The standard commands decoded once: filter pairs and regions, the kept
// bit rates, and what is refused.
#include "commands.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::kit;

// Runs the standard commands against a filter and a set of kept bit rates, both owned by the test,
// so that each command's effect can be read back without a bus. runStandardCommand changes the
// filter or the rates, and for a region also the caller's own words. The first test builds on one
// filter from step to step, so each later check depends on the ranges added before it; the second
// checks that refused commands leave the filter empty.
TEST(KitCommands, FilterAndBitRateCommands) {
    IdFilter filter;
    KeptBaudrates rates;
    uint32_t pair[2] = {0x100, 0x1FF};
    ASSERT_EQ(runStandardCommand(QELVA_CMD_ID_ADD_DELETE, pair, filter, rates), QELVA_SUCCESS);
    EXPECT_TRUE(filter.admits(0x150));
    // The delete flag travels in the first word of the pair. This cuts 0x140 to 0x15F out of 0x100
    // to 0x1FF, so 0x150 goes and 0x160 stays.
    uint32_t remove[2] = {QELVA_ID_DELETE_FLAG | 0x140, 0x15F};
    ASSERT_EQ(runStandardCommand(QELVA_CMD_ID_ADD_DELETE, remove, filter, rates), QELVA_SUCCESS);
    EXPECT_FALSE(filter.admits(0x150));
    EXPECT_TRUE(filter.admits(0x160));
    // A region is cut at the end of its space and its count written back.
    uint32_t region[2] = {0x7F0, 100};
    ASSERT_EQ(runStandardCommand(QELVA_CMD_ID_REGION, region, filter, rates), QELVA_SUCCESS);
    // The 11-bit space ends at 0x7FF, so 16 of the 100 identifiers fit from 0x7F0 on; the rest do
    // not run over into the 29-bit space.
    EXPECT_EQ(region[1], 16u);
    EXPECT_TRUE(filter.admits(0x7FF));
    EXPECT_FALSE(filter.admits(EXTENDED_ID_FLAG));
    // A count of zero succeeds but admits nothing, not even the first identifier.
    uint32_t none[2] = {0x10, 0};
    ASSERT_EQ(runStandardCommand(QELVA_CMD_ID_REGION, none, filter, rates), QELVA_SUCCESS);
    EXPECT_FALSE(filter.admits(0x10));
    uint32_t rate = 0x1C, read = 0;
    ASSERT_EQ(runStandardCommand(QELVA_CMD_SET_BAUDRATE, &rate, filter, rates), QELVA_SUCCESS);
    ASSERT_EQ(runStandardCommand(QELVA_CMD_GET_BAUDRATE, &read, filter, rates), QELVA_SUCCESS);
    EXPECT_EQ(read, 0x1Cu);
    QelvaBaudrateX x{1, 500000, 2000000, {}}, readX{};
    ASSERT_EQ(runStandardCommand(QELVA_CMD_SET_BAUDRATE_X, &x, filter, rates), QELVA_SUCCESS);
    ASSERT_EQ(runStandardCommand(QELVA_CMD_GET_BAUDRATE_X, &readX, filter, rates), QELVA_SUCCESS);
    EXPECT_EQ(readX.dataRate, 2000000u);
}

TEST(KitCommands, RefusedPairsAndOtherCommands) {
    IdFilter filter;
    KeptBaudrates rates;
    struct Case {
        const char *intent;
        uint32_t first, last;
    } pairs[] = {
        {"backwards", 0x200, 0x100},
        {"across the 11- and 29-bit spaces", 0x700, EXTENDED_ID_FLAG | 0x10},
    };
    for (const Case &c : pairs) {
        uint32_t pair[2] = {c.first, c.last};
        EXPECT_EQ(runStandardCommand(QELVA_CMD_ID_ADD_DELETE, pair, filter, rates),
                  QELVA_INVALID_PARAMETER)
            << c.intent;
    }
    // Neither refused pair has added a part of its range.
    EXPECT_TRUE(filter.empty());
    uint32_t word = 0;
    EXPECT_EQ(runStandardCommand(QELVA_CMD_SEND_ONE, &word, filter, rates), QELVA_NOT_SUPPORTED);
    Command decoded;
    // Decoding accepts a command the kit does not run itself and marks it Other; running the same
    // command gives QELVA_NOT_SUPPORTED.
    ASSERT_EQ(decodeCommand(QELVA_CMD_SEND_ONE, &word, decoded), QELVA_SUCCESS);
    EXPECT_EQ(decoded.kind, CommandKind::Other);
}

} // namespace
