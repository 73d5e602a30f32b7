// The Windows library with the real registry and real plug-in DLLs: the
// registry was imported from a .reg file before this program started, so
// qelva.dll's attach scanned it. Run by run_wine_plugin_test.sh.
#include "qelva.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Nets as configured by wine_plugins.reg.
constexpr uint32_t LOOPBACK_NET = 3;
constexpr uint32_t FAULT_NET = 5;
constexpr uint32_t NO_EXTENSION_NET = 6;
constexpr uint32_t MISSING_LIBRARY_NET = 7;
constexpr uint32_t FAULT_THEN_NO_EXTENSION_NET = 8;
constexpr uint32_t UNSERVED_NET = 9;

// Opens a net with the same other arguments in each test, so the net number alone decides which
// plug-ins are asked and what result comes back.
QelvaResult openNet(uint32_t net, QelvaHandle *handle) {
    return canOpen(net, 0, 16, 16, 0, 100, handle);
}

TEST(WinePlugins, FramesCrossTwoLoopbackHandles) {
    QelvaHandle sender = nullptr;
    QelvaHandle receiver = nullptr;
    ASSERT_EQ(openNet(LOOPBACK_NET, &sender), QELVA_SUCCESS);
    ASSERT_EQ(openNet(LOOPBACK_NET, &receiver), QELVA_SUCCESS);
    // The receiver has to admit the id before the send. Of the two frames sent, 0x321 passes and
    // 0x322 was never added, so a read with room for 4 returns a count of 1.
    ASSERT_EQ(canIdAdd(receiver, 0x321), QELVA_SUCCESS);

    FrameRecord frames[2] = {};
    frames[0].id = 0x321;
    frames[0].len = 2;
    frames[0].data[0] = 0xAB;
    frames[1].id = 0x322; // not admitted
    int32_t count = 2;
    ASSERT_EQ(canSend(sender, frames, &count), QELVA_SUCCESS);

    FrameRecord got[4] = {};
    count = 4;
    ASSERT_EQ(canRead(receiver, got, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(got[0].id, 0x321u);
    EXPECT_EQ(got[0].data[0], 0xAB);
    // count goes in as the room in the array and comes out as the frames read. The first read left
    // 1 in it, so it is set back to 4. The timeout then shows that frame 0x322 is not queued
    // behind the first one.
    count = 4;
    EXPECT_EQ(canRead(receiver, got, &count, nullptr), QELVA_RX_TIMEOUT);

    StatusRecord status{};
    ASSERT_EQ(canStatus(receiver, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.driverVersion, 0x1000u);
    EXPECT_EQ(status.libraryVersion, LIBRARY_VERSION);
    EXPECT_EQ(canClose(receiver), QELVA_SUCCESS);
    EXPECT_EQ(canClose(sender), QELVA_SUCCESS);
}

struct RefusedCase {
    const char *intent;
    uint32_t net;
    QelvaResult result;
};

class WineRefusedOpen : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WineRefusedOpen, GivesTheOffersResult) {
    const RefusedCase &c = GetParam();
    // The second attempt shows that a refused open, even one that ended in a fault, leaves nothing
    // behind that changes the next result.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(openNet(c.net, &handle), c.result) << c.intent << ", attempt " << attempt;
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE) << c.intent;
    }
}

// The fault cases work as a pair. Net 5 has a faulting plug-in and ends as QELVA_NET_NOT_FOUND,
// while net 8 has a second plug-in behind the fault and ends with that one's QELVA_INVALID_DRIVER.
// A search that stopped at the first fault would give the same result for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, WineRefusedOpen,
    ::testing::Values(
        RefusedCase{"an access violation in the entry", FAULT_NET, QELVA_NET_NOT_FOUND},
        RefusedCase{"no extension record", NO_EXTENSION_NET, QELVA_INVALID_DRIVER},
        RefusedCase{"a library that cannot be loaded", MISSING_LIBRARY_NET, QELVA_NET_NOT_FOUND},
        RefusedCase{"a fault, then the next plug-in is asked", FAULT_THEN_NO_EXTENSION_NET,
                    QELVA_INVALID_DRIVER},
        RefusedCase{"no plug-in serves the net", UNSERVED_NET, QELVA_NET_NOT_FOUND}));

// The raising plug-in serves nets 10 to 19 before plug-in b, whose refusal
// (no extension record) is the result once the raise has counted as 2.
struct RaisedCase {
    const char *intent;
    // Nets 10 to 14 raise in the entry and 15 to 19 raise the same five codes in the same order in
    // the close, so net 17 is the close counterpart of net 12.
    uint32_t net;
};

class WineRaisingPlugin : public ::testing::TestWithParam<RaisedCase> {};

TEST_P(WineRaisingPlugin, AnExceptionCountsAsNotFoundAndTheNextPluginIsAsked) {
    const RaisedCase &c = GetParam();
    // The 64-bit guard catches faults only (0xC0000094 here).
    if (sizeof(void *) != 4 && c.net != 14 && c.net != 19)
        GTEST_SKIP() << "the 64-bit guard catches faults only";
    // The raise has to be survived twice in the same process, so a guard that works just once
    // fails on attempt 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(openNet(c.net, &handle), QELVA_INVALID_DRIVER)
            << c.intent << ", attempt " << attempt;
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE) << c.intent;
    }
}

// All ten cases run in a 32-bit build. In a 64-bit build nets 14 and 19 run and the other eight
// are reported as skipped. A new fault code needs its net added to the condition in the test body,
// or it is skipped there too.
INSTANTIATE_TEST_SUITE_P(Codes, WineRaisingPlugin,
                         ::testing::Values(RaisedCase{"0xE0000001 raised in the entry", 10},
                                           RaisedCase{"0xE06D7363 raised in the entry", 11},
                                           RaisedCase{"0x80000001 raised in the entry", 12},
                                           RaisedCase{"0x40000015 raised in the entry", 13},
                                           RaisedCase{"0xC0000094 raised in the entry", 14},
                                           RaisedCase{"0xE0000001 raised in the close", 15},
                                           RaisedCase{"0xE06D7363 raised in the close", 16},
                                           RaisedCase{"0x80000001 raised in the close", 17},
                                           RaisedCase{"0x40000015 raised in the close", 18},
                                           RaisedCase{"0xC0000094 raised in the close", 19}));

} // namespace
