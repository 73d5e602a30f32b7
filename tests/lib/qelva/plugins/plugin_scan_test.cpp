// The scan of the plug-in configuration: which subkeys become table slots,
// with what, and in what order.
#include "plugin_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace qelva::test;

// Feeds registry text through the real scan and then inspects the slots it filled, without
// offering a net. Each test starts with scanPlugins or scanRegistry, which empties the table
// before reading the new keys. The table and the registry text outlive a test, so both are dropped
// again afterwards.
class PluginScan : public ::testing::Test {
  protected:
    void TearDown() override {
        qelva::resetPluginTable();
        qelva::emu::forgetRegistry();
    }
};

// The accepted flag decides both the expected slot count and which name must be in slot 0.
struct ScanCase {
    const char *intent;
    PluginKey key;
    bool accepted;
};

class PluginScanSubkey : public PluginScan, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(PluginScanSubkey, IsAcceptedOnlyWithValidNameAndValues) {
    const ScanCase &c = GetParam();
    // The case's subkey, then a good one that takes the slot if it is skipped.
    scanPlugins({c.key, plugin("zz_last", "lastEntry", netBytes({1}))});
    // The case's names, \"lib\" or a run of n, enumerate before zz_last. An accepted case
    // therefore takes slot 0 and makes two slots; a skipped one must leave no gap, so zz_last
    // moves into slot 0.
    ASSERT_EQ(qelva::pluginCount(), c.accepted ? 2 : 1) << c.intent;
    const qelva::PluginSlot &first = qelva::pluginSlot(0);
    EXPECT_EQ(first.configured, 1) << c.intent;
    EXPECT_STREQ(first.libraryName, c.accepted ? c.key.library.c_str() : "zz_last") << c.intent;
    // A scan only records names and nets; module and entry stay null until an offer needs them.
    EXPECT_EQ(first.module, nullptr) << c.intent;
    EXPECT_EQ(first.entry, nullptr) << c.intent;
}

const std::string NAME63(63, 'n');
const std::string NAME64(64, 'n');
const std::string GOOD_NETS = "\"LogNets\"=hex:01";
const std::string GOOD_ENTRY = "\"Entry\"=\"entry\"";

// The limits are tried on both sides: 63 characters pass and 64 fail, 32 bytes of nets pass and 33
// fail even though the extra byte is zero. Fewer bytes are fine, down to none. The wrong-type rows
// carry plausible data, so it is the type alone that rejects them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginScanSubkey,
    ::testing::Values(
        ScanCase{"a 63-character name", plugin(NAME63, "entry", netBytes({0})), true},
        ScanCase{"a 64-character name", plugin(NAME64, "entry", netBytes({0})), false},
        ScanCase{"a 63-character entry", plugin("lib", std::string(63, 'e'), netBytes({0})), true},
        ScanCase{"a 64-character entry", plugin("lib", std::string(64, 'e'), netBytes({0})), false},
        ScanCase{"LogNets of 0 bytes", PluginKey{"lib", GOOD_ENTRY, "\"LogNets\"=hex:"}, true},
        ScanCase{"LogNets of 4 bytes", plugin("lib", "entry", netBytes({0}, 4)), true},
        ScanCase{"LogNets of 32 bytes", plugin("lib", "entry", netBytes({255})), true},
        ScanCase{"LogNets of 33 bytes", plugin("lib", "entry", netBytes({0}, 33)), false},
        ScanCase{"LogNets as a string", PluginKey{"lib", GOOD_ENTRY, "\"LogNets\"=\"01\""}, false},
        ScanCase{"LogNets as a dword", PluginKey{"lib", GOOD_ENTRY, "\"LogNets\"=dword:1"}, false},
        ScanCase{"Entry as an expand string",
                 PluginKey{"lib", "\"Entry\"=hex(2):65,00,00,00", GOOD_NETS}, false},
        ScanCase{"Entry as binary", PluginKey{"lib", "\"Entry\"=hex:65,00", GOOD_NETS}, false},
        ScanCase{"no Entry", PluginKey{"lib", "", GOOD_NETS}, false},
        ScanCase{"no LogNets", PluginKey{"lib", GOOD_ENTRY, ""}, false},
        ScanCase{"an Entry longer than 256 bytes",
                 PluginKey{"lib", "\"Entry\"=\"" + std::string(300, 'e') + "\"", GOOD_NETS},
                 false}));

TEST_F(PluginScan, EntryTextEndsAtItsFirstNul) {
    // The value holds 5 characters, a NUL and 80 more, well over the 63 allowed. It is accepted
    // because the length is taken up to the first NUL.
    scanPlugins(
        {PluginKey{"lib", "\"Entry\"=\"short\\0" + std::string(80, 'x') + "\"", GOOD_NETS}});
    ASSERT_EQ(qelva::pluginCount(), 1);
    EXPECT_STREQ(qelva::pluginSlot(0).entryName, "short");
}

TEST_F(PluginScan, NetBitsAreLaidOutByteByByte) {
    scanPlugins({plugin("lib", "entry", netBytes({0, 8, 31, 32, 255}))});
    ASSERT_EQ(qelva::pluginCount(), 1);
    // Net n is bit n % 32 of word n / 32. Nets 0, 8 and 31 give 0x1 + 0x100 + 0x80000000 =
    // 0x80000101, net 32 starts word 1, and net 255 is bit 31 of word 7.
    const uint32_t *words = qelva::pluginSlot(0).logNets;
    EXPECT_EQ(words[0], 0x80000101u) << "net 0 bit 0, net 8 bit 0 of byte 1, net 31";
    EXPECT_EQ(words[1], 0x00000001u) << "net 32";
    EXPECT_EQ(words[7], 0x80000000u) << "net 255 is bit 7 of byte 31";
}

TEST_F(PluginScan, AShortLogNetsLeavesTheOtherNetsClear) {
    // The skipped subkey's 32 bytes of the wrong type are read into the
    // candidate slot before the type is seen; the next subkey starts clear.
    scanPlugins({PluginKey{"a_wrong_type", GOOD_ENTRY,
                           "\"LogNets\"=hex(4):" + hexList(std::vector<uint8_t>(32, 0xFF))},
                 plugin("b_four", "entry", netBytes({3}, 4))});
    ASSERT_EQ(qelva::pluginCount(), 1);
    EXPECT_STREQ(qelva::pluginSlot(0).libraryName, "b_four");
    const uint32_t *words = qelva::pluginSlot(0).logNets;
    // Net 3 is bit 3, hence 0x8. Any bit left over from the skipped subkey's 0xFF bytes would show
    // here or in the seven words below.
    EXPECT_EQ(words[0], 0x8u);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(words[i], 0u) << "word " << i;
}

TEST_F(PluginScan, OnlyTheFirstFiveInEnumerationOrderAreUsed) {
    // Written out of order: the registry enumerates case-insensitively.
    scanPlugins({plugin("F", "e", netBytes({0})), plugin("c", "e", netBytes({0})),
                 plugin("A", "e", netBytes({0})), plugin("e", "e", netBytes({0})),
                 plugin("B", "e", netBytes({0})), plugin("d", "e", netBytes({0}))});
    ASSERT_EQ(qelva::pluginCount(), 5);
    // A plain byte comparison would sort capitals first and put F in slot 2. Ignoring case, F
    // comes sixth and is the one left out.
    const char *expected[] = {"A", "B", "c", "d", "e"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(qelva::pluginSlot(i).libraryName, expected[i]) << "slot " << i;
}

TEST_F(PluginScan, NoPluginsKeyMeansNoPlugins) {
    // The parent key exists, so it is only the Plugins key itself that is absent.
    scanRegistry("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA]\n");
    EXPECT_EQ(qelva::pluginCount(), 0);
}

} // namespace
