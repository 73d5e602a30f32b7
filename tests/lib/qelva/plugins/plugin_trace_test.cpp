// The decision trace (QELVA_TRACE=1): one line for each subkey taken or
// skipped with its reason, each library load and entry look-up with the
// loader's error, each plug-in's answer; nothing at all when it is off.
#include "emu/emu_control.h"
#include "plugin_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qelva::test;

// The trace switch as a user sets it before starting a program; null unsets
// it.
void setTraceVariable(const char *value) {
#ifdef _WIN32
    _putenv_s("QELVA_TRACE", value ? value : "");
#else
    // The last argument of 1 makes setenv replace a value that is already there; with 0 an earlier
    // setting would stay.
    if (value)
        setenv("QELVA_TRACE", value, 1);
    else
        unsetenv("QELVA_TRACE");
#endif
}

// The registry file a user names before starting a program; null unsets it.
void setRegistryVariable(const char *value) {
#ifdef _WIN32
    _putenv_s("QELVA_REGISTRY", value ? value : "");
#else
    if (value)
        setenv("QELVA_REGISTRY", value, 1);
    else
        unsetenv("QELVA_REGISTRY");
#endif
}

// The accepting, refusing and faulting entries all come from this one library; the cases pick the
// behaviour by entry name.
const char *const PLUGIN_A = TEST_PLUGIN_A_FILE;
const char *const LOOPBACK = LOOPBACK_FILE;
constexpr uint32_t NET = 7;

// The host loader's own words in the lines of a failed load and look-up.
#ifdef _WIN32
constexpr const char *MISSING_LIBRARY_WORDS = "";
constexpr const char *MISSING_ENTRY_WORDS = "";
#else
// The words are those of the Linux loader and cover only the part of its message that does not
// depend on where the library lies.
constexpr const char *MISSING_LIBRARY_WORDS =
    "libqelva_no_such_plugin.so: cannot open shared object file";
constexpr const char *MISSING_ENTRY_WORDS = "undefined symbol: noSuchEntry";
#endif

// Captures standard error around one scan or one offer and compares the text. The switch takes
// effect at a scan, so it has to be set before the first one and unset before the last.
class PluginTrace : public ::testing::Test {
  protected:
    void SetUp() override { setTraceVariable("1"); }
    // The variable must be unset before the closing scan, or that scan would switch the trace on
    // again for the tests that follow.
    void TearDown() override {
        setTraceVariable(nullptr);
        qelva::resetPluginTable();
        qelva::emu::forgetRegistry();
        qelva::scanPluginConfiguration(); // reads the switch again: off
    }

    // What the scan of the registry text writes.
    static std::string scanTrace(const std::string &registry) {
        ::testing::internal::CaptureStderr();
        // This also empties the table, so every captured scan starts numbering plug-ins at 0.
        scanRegistry(registry);
        return ::testing::internal::GetCapturedStderr();
    }
    // Lets a test pass subkeys in place of finished registry text.
    static std::string scanTrace(const std::vector<PluginKey> &keys) {
        return scanTrace(registryText(keys));
    }
    // What an offer of the net writes, and its result.
    static std::string offerTrace(uint32_t net, QelvaResult *result) {
        HandleBlock block{};
        block.signature = HANDLE_MAGIC;
        block.deviceHandle = qelva::os::INVALID_HANDLE_VALUE;
        block.refCount = 1;
        ::testing::internal::CaptureStderr();
        *result = qelva::offerNetToPlugins(net, 0, 16, 16, 0, 0, &block);
        // A plug-in that took the block owns something behind it until close is called. The call
        // goes through the table the plug-in installed, so it is made only on success; after a
        // failure ops is still null. It also comes before the capture ends, so anything close
        // writes is part of the returned text.
        if (*result == QELVA_SUCCESS)
            block.ops->close(&block);
        return ::testing::internal::GetCapturedStderr();
    }
};

// The expected line is searched for as a substring, so a row may give just the part that matters
// to it.
struct ScanTraceCase {
    const char *intent;
    PluginKey key;
    const char *line; // the line the trace must hold
};

class PluginTraceScan : public PluginTrace, public ::testing::WithParamInterface<ScanTraceCase> {};

TEST_P(PluginTraceScan, SaysWhySubkeyIsTakenOrSkipped) {
    const ScanTraceCase &c = GetParam();
    const std::string trace = scanTrace({c.key});
    EXPECT_NE(trace.find(c.line), std::string::npos) << c.intent << "\n" << trace;
    // The count is of subkeys read, not taken, so it is 1 even in the rows where the subkey is
    // skipped.
    EXPECT_NE(trace.find("qelva: registry: 1 subkeys read"), std::string::npos) << trace;
}

const std::string GOOD_ENTRY = "\"Entry\"=\"entry\"";
const std::string GOOD_NETS = "\"LogNets\"=hex:01";

// Consecutive nets are joined and single ones stand alone: 0, 1, 2, 3, 8 and 255 become 0-3,8,255.
// The numbers in the reasons are registry codes: error 2 for a missing value, error 234 for 33
// bytes offered to a 32-byte space, and the type found beside the type wanted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginTraceScan,
    ::testing::Values(
        ScanTraceCase{"taken, with its nets as ranges",
                      plugin("libgood.so", "goodEntry", netBytes({0, 1, 2, 3, 8, 255})),
                      "qelva: registry: subkey \"libgood.so\" taken as plug-in 0: entry "
                      "\"goodEntry\", nets 0-3,8,255\n"},
        ScanTraceCase{"taken, serving no net",
                      PluginKey{"libnone.so", GOOD_ENTRY, "\"LogNets\"=hex:"},
                      "subkey \"libnone.so\" taken as plug-in 0: entry \"entry\", nets none"},
        ScanTraceCase{"a name of 64 characters",
                      plugin(std::string(64, 'n'), "entry", netBytes({0})),
                      "skipped: its name has 64 characters, at most 63"},
        ScanTraceCase{"no Entry", PluginKey{"lib", "", GOOD_NETS},
                      "subkey \"lib\" skipped: \"Entry\" is missing (error 2)"},
        ScanTraceCase{"Entry of the wrong type",
                      PluginKey{"lib", "\"Entry\"=hex(2):65,00", GOOD_NETS},
                      "subkey \"lib\" skipped: \"Entry\" is of type 2, not REG_SZ (1)"},
        ScanTraceCase{"Entry too long", plugin("lib", std::string(64, 'e'), netBytes({0})),
                      "subkey \"lib\" skipped: \"Entry\" has 64 characters, at most 63"},
        ScanTraceCase{"no LogNets", PluginKey{"lib", GOOD_ENTRY, ""},
                      "subkey \"lib\" skipped: \"LogNets\" is missing (error 2;"},
        ScanTraceCase{"LogNets of 33 bytes", plugin("lib", "entry", netBytes({0}, 33)),
                      "subkey \"lib\" skipped: \"LogNets\" is longer than the space for it "
                      "(error 234; at most 32 bytes)"},
        ScanTraceCase{"LogNets as a string", PluginKey{"lib", GOOD_ENTRY, "\"LogNets\"=\"01\""},
                      "subkey \"lib\" skipped: \"LogNets\" is of type 1, not REG_BINARY (3)"}));

TEST_F(PluginTrace, SaysWhenThereIsNoPluginsKey) {
    // Compared as a whole, unlike the scan cases, so this must be the only line written. The
    // closing words \"test registry\" are the name scanRegistry gives to its text.
    const std::string trace = scanTrace(std::string("Windows Registry Editor Version 5.00\n"));
    EXPECT_EQ(trace, "qelva: registry: key HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins "
                     "cannot be opened (error 2): no plug-ins; looked for in the registry text "
                     "test registry\n");
}

// A registry file that is not there reads as one without the key: the line
// names the file, how it was chosen, and that it is missing.
TEST_F(PluginTrace, SaysWhereAMissingRegistryFileWasLookedFor) {
    setRegistryVariable("no-such-folder/no-such-registry.reg");
    qelva::resetPluginTable();
    // Drops any registry text still in use, so that the next scan chooses its source afresh and
    // looks at the variable.
    qelva::emu::forgetRegistry();
    ::testing::internal::CaptureStderr();
    // Scans directly, because scanRegistry would install a text of its own and the named file
    // would never be looked for.
    qelva::scanPluginConfiguration();
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // Unset before the comparison so that the variable does not reach later tests, whatever the
    // outcome.
    setRegistryVariable(nullptr);
    EXPECT_EQ(trace, "qelva: registry: key HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins "
                     "cannot be opened (error 2): no plug-ins; looked for in the registry file "
                     "no-such-folder/no-such-registry.reg (named by QELVA_REGISTRY), which does "
                     "not exist\n");
}

TEST_F(PluginTrace, SaysWhenTheTableIsFull) {
    // Builds six subkeys, liba to libf, one more than the table holds. The fifth, libe, gets index
    // 4 since numbering starts at 0, and libf must not appear in the trace at all, not even as
    // skipped.
    std::vector<PluginKey> keys;
    for (char name = 'a'; name <= 'f'; ++name)
        keys.push_back(plugin(std::string("lib") + name, "entry", netBytes({0})));
    const std::string trace = scanTrace(keys);
    EXPECT_NE(trace.find("subkey \"libe\" taken as plug-in 4"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"libf\""), std::string::npos) << "the sixth is not read\n" << trace;
    EXPECT_NE(trace.find("5 plug-ins taken, as many as there can be"), std::string::npos) << trace;
}

// Holds several expected fragments, because a single offer writes lines for the load, the look-up
// and the answer of each plug-in it goes through.
struct OfferTraceCase {
    const char *intent;
    std::vector<PluginKey> keys;
    QelvaResult result;
    std::vector<std::string> lines; // in this order
};

class PluginTraceOffer : public PluginTrace,
                         public ::testing::WithParamInterface<OfferTraceCase> {};

TEST_P(PluginTraceOffer, SaysWhatEachPluginAnswered) {
    const OfferTraceCase &c = GetParam();
    // The text of this scan is captured and thrown away, which keeps its lines out of the offer's
    // trace and off the test output.
    scanTrace(c.keys);
    QelvaResult result = 0;
    const std::string trace = offerTrace(NET, &result);
    EXPECT_EQ(result, c.result) << c.intent;
    // Each search begins where the last match ended, so the fragments must appear in the given
    // order, with other text allowed between them. A fragment that is not found leaves the
    // position alone, so the ones after it are still checked and reported on their own.
    size_t from = 0;
    for (const std::string &line : c.lines) {
        const size_t at = trace.find(line, from);
        EXPECT_NE(at, std::string::npos)
            << c.intent << ": missing, or out of order: " << line << "\n"
            << trace;
        if (at != std::string::npos)
            from = at + line.size();
    }
}

// The load and look-up failures are split into several fragments because the loader's own words
// sit between fixed parts and differ by platform. Error 126 belongs to a library that cannot be
// loaded and 127 to an entry that is not exported. For a missing extension or a fault, the line
// gives both what happened and the result it counts as.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginTraceOffer,
    ::testing::Values(
        OfferTraceCase{
            "a plug-in that does not serve the net, and one that takes it",
            {plugin(LOOPBACK, "loopbackEntry", netBytes({NET + 1})),
             plugin(PLUGIN_A, "acceptEntry", netBytes({NET}))},
            QELVA_SUCCESS,
            {std::string("offer: \"") + LOOPBACK + "\" is not asked: it does not serve net 7",
             std::string("load: \"") + PLUGIN_A + "\" loaded",
             std::string("entry: \"acceptEntry\" found in \"") + PLUGIN_A + "\"",
             std::string("offer: net 7 to \"") + PLUGIN_A + "\"",
             std::string("answer: \"") + PLUGIN_A + "\" took net 7\n"}},
        OfferTraceCase{
            "a library that cannot be loaded, with the loader's words",
            {plugin("libqelva_no_such_plugin.so", "entry", netBytes({NET}))},
            QELVA_NET_NOT_FOUND,
            {"load: \"libqelva_no_such_plugin.so\" failed (error 126: ", MISSING_LIBRARY_WORDS,
             "offer: no plug-in took net 7: the offer's result is 0x00000002 "
             "(QELVA_NET_NOT_FOUND)"}},
        OfferTraceCase{
            "an entry the library does not export",
            {plugin(PLUGIN_A, "noSuchEntry", netBytes({NET}))},
            QELVA_NET_NOT_FOUND,
            {std::string("entry: \"noSuchEntry\" not found in \"") + PLUGIN_A + "\" (error 127: ",
             MISSING_ENTRY_WORDS, "the library is freed and tried again at the next open"}},
        OfferTraceCase{"a refusal with the plug-in's code",
                       {plugin(PLUGIN_A, "refuseEntry", netBytes({NET}))},
                       QELVA_SOCK_HOST_NOT_FOUND,
                       {std::string("answer: \"") + PLUGIN_A +
                        "\" refused net 7 with 0xE0000082 (QELVA_SOCK_HOST_NOT_FOUND)"}},
        OfferTraceCase{"a plug-in that takes the block without an extension record",
                       {plugin(PLUGIN_A, "noExtensionEntry", netBytes({NET}))},
                       QELVA_INVALID_DRIVER,
                       {std::string("answer: \"") + PLUGIN_A +
                        "\" took net 7 without a record starting with PLUGIN_MAGIC in "
                        "pluginExtension; its close was called and the answer counts as "
                        "0xE0000012 (QELVA_INVALID_DRIVER)"}},
        OfferTraceCase{"a plug-in that faults",
                       {plugin(PLUGIN_A, "faultEntry", netBytes({NET}))},
                       QELVA_NET_NOT_FOUND,
                       {std::string("answer: \"") + PLUGIN_A +
                        "\" raised fault 0xC0000005 on net 7; counts as 0x00000002 "
                        "(QELVA_NET_NOT_FOUND)"}}));

// A plain test without the fixture, which would have switched the trace on. It sets the variable
// itself for each value and has to clean up at its own end.
TEST(PluginTraceSwitch, WritesNothingUnlessSwitchedOnWithOne) {
    // The cast gives the list one element type, since a bare nullptr among string literals could
    // not be deduced. The value 11 shows that beginning with 1 is not enough.
    for (const char *value : {static_cast<const char *>(nullptr), "0", "", "yes", "11"}) {
        SCOPED_TRACE(value ? value : "(not set)");
        setTraceVariable(value);
        ::testing::internal::CaptureStderr();
        // The first subkey serves net 7 from a library that does not exist, so both the scan and
        // the failed load would have something to report if the trace were on.
        scanPlugins({plugin("libqelva_no_such_plugin.so", "entry", netBytes({NET})),
                     plugin("lib", "", {})});
        HandleBlock block{};
        block.signature = HANDLE_MAGIC;
        block.refCount = 1;
        EXPECT_EQ(qelva::offerNetToPlugins(NET, 0, 0, 0, 0, 0, &block), QELVA_NET_NOT_FOUND);
        // The capture spans the scan and the offer, so neither may write a single character.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // After the loop the variable still holds the last value tried, so it is unset here along with
    // the table and the registry text.
    setTraceVariable(nullptr);
    qelva::resetPluginTable();
    qelva::emu::forgetRegistry();
}

} // namespace
