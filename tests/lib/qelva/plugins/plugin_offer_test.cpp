// The offer of a net to the plug-ins: table order, the entry contract, the
// extension check, faults inside plug-ins, libraries loaded once on first use
// and retried after a failure, and unloading.
#include "emu/dynamic_library.h"
#include "emu/emu_control.h"
#include "plugin_probe.h"
#include "plugin_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qelva::test;

// Each test writes plug-in keys as registry text, has them scanned into the table, offers a net,
// and reads the outcome from the result, the handle block and probes in the test libraries. The
// offer walks the slots, loading a library when its net is first asked for, so tests count library
// references to see when loads and frees happen. The table, the registry text and the injected
// failures are shared by the whole process. A test must therefore scan before it offers, and the
// fixture clears all three afterwards.
const char *const PLUGIN_A = TEST_PLUGIN_A_FILE;
const char *const PLUGIN_B = TEST_PLUGIN_B_FILE;
const char *const MISSING_LIBRARY = "qelva_no_such_plugin_library";
constexpr uint32_t NET = 7;

// Whether a C++ exception thrown in one module can be caught in another on
// this toolchain (not with mingw's statically linked unwinder: each module
// has its own, and an exception escaping a DLL ends the process).
constexpr bool CROSS_MODULE_EXCEPTIONS = QELVA_CROSS_MODULE_EXCEPTIONS;

// Compares the text, not the pointers: the case tables name entries by string literal, and equal
// literals need not share an address.
bool throwsAcrossModules(const char *entry) {
    return std::string(entry) == "throwEntry";
}

// The value-initialisation leaves ops and pluginExtension null, so whatever an offer puts there
// can be told apart. An offer writes into the block, which is why tests that offer repeatedly take
// a new one before the next round.
HandleBlock freshBlock() {
    HandleBlock block{};
    block.signature = HANDLE_MAGIC;
    block.deviceHandle = qelva::os::INVALID_HANDLE_VALUE;
    block.refCount = 1;
    return block;
}

// Members are initialised in the order they are declared, and that order matters here: the probes
// load their libraries first, and only then is the reference baseline taken. With the baseline
// first, the probes' own references would be counted as the table's.
class PluginOffer : public ::testing::Test {
  protected:
    PluginProbe probeA{PLUGIN_A};
    PluginProbe probeB{PLUGIN_B};
    long referencesBefore = qelva::emu::liveLibraryReferences();
    HandleBlock block = freshBlock();

    // Runs before the probes are destroyed, so the table gives up its libraries while the probes
    // still hold theirs. Clearing the faults keeps an unused injected failure from reaching the
    // next test.
    void TearDown() override {
        qelva::resetPluginTable();
        qelva::emu::forgetRegistry();
        qelva::emu::clearFaults();
    }
    // The five values after the net all differ, so two arguments passed on in the wrong order show
    // up in the probe.
    QelvaResult offer(uint32_t net = NET) {
        return qelva::offerNetToPlugins(net, 0x11, 0x22, 0x33, 0x44, 0x55, &block);
    }
    long referencesTaken() const { return qelva::emu::liveLibraryReferences() - referencesBefore; }
};

TEST_F(PluginOffer, AnAcceptingPluginGetsTheArgumentsAndTheHostTag) {
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET}))});
    EXPECT_EQ(offer(), QELVA_SUCCESS);
    EXPECT_EQ(probeA.entryCalls(), 1);
    EXPECT_EQ(probeA.lastHostTag(), 128u);
    EXPECT_EQ(probeA.lastNet(), NET);
    // Argument i is 0x11 * (i + 1): 0x11 for i = 0, up to 0x55 for i = 4. The message adds 2
    // because the net is argument 1.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(probeA.lastArgument(i), 0x11u * (i + 1)) << "argument " << i + 2;
    EXPECT_EQ(block.hostTag, 128u);
    EXPECT_EQ(probeA.closeCalls(), 0);
    // The probe and the table refer to the same loaded library, so looking up the name through
    // either one gives the same address.
    EXPECT_EQ(qelva::pluginSlot(0).entry,
              reinterpret_cast<PluginEntry>(probeA.address("acceptEntry")));
    EXPECT_NE(qelva::pluginSlot(0).module, nullptr);
}

// One row for two plug-ins that both serve the net. There is no count of calls for the first,
// since the test expects exactly one in every row; closesA likewise says nothing about closes of
// the second.
struct TwoPluginCase {
    const char *intent;
    const char *entryA;
    const char *entryB;
    QelvaResult result;
    int callsB;
    int closesA;
};

class TwoPluginsOnOneNet : public PluginOffer,
                           public ::testing::WithParamInterface<TwoPluginCase> {};

TEST_P(TwoPluginsOnOneNet, TheEarlierIsAskedFirstAndTheLaterOnlyWhenItFails) {
    const TwoPluginCase &c = GetParam();
    // Skips before anything is scanned or called, because on such a toolchain the throwing entry
    // would end the whole test process instead of failing one case.
    if (!CROSS_MODULE_EXCEPTIONS &&
        (throwsAcrossModules(c.entryA) || throwsAcrossModules(c.entryB)))
        GTEST_SKIP() << "exceptions do not cross modules on this toolchain";
    scanPlugins(
        {plugin(PLUGIN_A, c.entryA, netBytes({NET})), plugin(PLUGIN_B, c.entryB, netBytes({NET}))});
    // Stops the test if the order is different, since every count in the row depends on which
    // plug-in is asked first.
    ASSERT_STREQ(qelva::pluginSlot(0).libraryName, PLUGIN_A) << "a enumerates before b";
    EXPECT_EQ(offer(), c.result) << c.intent;
    EXPECT_EQ(probeA.entryCalls(), 1) << c.intent;
    EXPECT_EQ(probeB.entryCalls(), c.callsB) << c.intent;
    EXPECT_EQ(probeA.closeCalls(), c.closesA) << c.intent;
    // Without a call the probe has only its reset state, so the tag is looked at just when the
    // second plug-in ran.
    if (c.callsB > 0) {
        EXPECT_EQ(probeB.lastHostTag(), 128u) << "set again for every plug-in: " << c.intent;
    }
}

// The result is that of the last plug-in called, not the first or the worst. Two rows swap the
// same pair to show it: path-not-found then refuse gives QELVA_SOCK_HOST_NOT_FOUND, while refuse
// then path-not-found gives 3. A fault in the last one likewise replaces an earlier refusal with
// QELVA_NET_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoPluginsOnOneNet,
    ::testing::Values(
        TwoPluginCase{"a takes it, b is not asked", "acceptEntry", "acceptEntry", 0, 0, 0},
        TwoPluginCase{"a refuses, b takes it", "refuseEntry", "acceptEntry", 0, 1, 0},
        TwoPluginCase{"both refuse: the last one's code", "pathNotFoundEntry", "refuseEntry",
                      QELVA_SOCK_HOST_NOT_FOUND, 1, 0},
        TwoPluginCase{"both refuse, the last with 3", "refuseEntry", "pathNotFoundEntry", 3, 1, 0},
        TwoPluginCase{"a without extension is closed, b takes it", "noExtensionEntry",
                      "acceptEntry", 0, 1, 1},
        TwoPluginCase{"a with the wrong magic is closed, b refuses", "wrongMagicEntry",
                      "refuseEntry", QELVA_SOCK_HOST_NOT_FOUND, 1, 1},
        TwoPluginCase{"a refuses, b lacks an extension", "refuseEntry", "noExtensionEntry",
                      QELVA_INVALID_DRIVER, 1, 0},
        TwoPluginCase{"a faults, b takes it", "faultEntry", "acceptEntry", 0, 1, 0},
        TwoPluginCase{"a throws, b takes it", "throwEntry", "acceptEntry", 0, 1, 0},
        TwoPluginCase{"a refuses, b faults: 2", "refuseEntry", "faultEntry", QELVA_NET_NOT_FOUND, 1,
                      0},
        TwoPluginCase{"a's close faults, b refuses", "faultingCloseEntry", "refuseEntry",
                      QELVA_SOCK_HOST_NOT_FOUND, 1, 1}));

// With a single plug-in no later answer can cover its result, so these rows show what each kind of
// failure counts as.
struct AlonePluginCase {
    const char *intent;
    const char *entry;
    QelvaResult result;
    int closes;
};

class OnePluginFails : public PluginOffer, public ::testing::WithParamInterface<AlonePluginCase> {};

TEST_P(OnePluginFails, WithTheResultOfItsAttempt) {
    const AlonePluginCase &c = GetParam();
    if (!CROSS_MODULE_EXCEPTIONS && throwsAcrossModules(c.entry))
        GTEST_SKIP() << "exceptions do not cross modules on this toolchain";
    scanPlugins({plugin(PLUGIN_A, c.entry, netBytes({NET}))});
    // Only the address of this table matters: it marks what the block held before the offer, so
    // that a table left behind by a failed plug-in is noticed.
    static const BackendOps tableBefore{};
    block.ops = &tableBefore;
    EXPECT_EQ(offer(), c.result) << c.intent;
    EXPECT_EQ(probeA.entryCalls(), 1) << c.intent;
    EXPECT_EQ(probeA.closeCalls(), c.closes) << c.intent;
    // A plug-in that did not take the block leaves the table it found.
    EXPECT_EQ(block.ops, &tableBefore) << c.intent;
    EXPECT_EQ(block.pluginExtension, nullptr) << c.intent;
}

// Close is called only when an entry reported success without a valid extension, hence 0 for a
// refusal, a fault or an exception. A fault inside that close turns the result from
// QELVA_INVALID_DRIVER into QELVA_NET_NOT_FOUND, though the close still counts as called.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnePluginFails,
    ::testing::Values(
        AlonePluginCase{"its own code", "refuseEntry", QELVA_SOCK_HOST_NOT_FOUND, 0},
        AlonePluginCase{"no extension: closed once", "noExtensionEntry", QELVA_INVALID_DRIVER, 1},
        AlonePluginCase{"wrong magic: closed once", "wrongMagicEntry", QELVA_INVALID_DRIVER, 1},
        AlonePluginCase{"an access violation", "faultEntry", QELVA_NET_NOT_FOUND, 0},
        AlonePluginCase{"an escaping exception", "throwEntry", QELVA_NET_NOT_FOUND, 0},
        AlonePluginCase{"a fault in its close", "faultingCloseEntry", QELVA_NET_NOT_FOUND, 1}));

TEST_F(PluginOffer, ANetNoPluginServesLoadsNothing) {
    // Net 8 is bit 0 of byte 1, right next to net 7 at bit 7 of byte 0, so an index wrong by one
    // would be caught. Net 255 is the last bit of the 32 bytes.
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET + 1, 255}))});
    EXPECT_EQ(offer(NET), QELVA_NET_NOT_FOUND);
    EXPECT_EQ(referencesTaken(), 0);
    EXPECT_EQ(qelva::pluginSlot(0).module, nullptr);
    EXPECT_EQ(probeA.entryCalls(), 0);
    EXPECT_EQ(offer(255), QELVA_SUCCESS) << "net 255 is served";
}

TEST_F(PluginOffer, APluginWithoutNetsTakesASlotAndServesNone) {
    scanPlugins({PluginKey{PLUGIN_A, "\"Entry\"=\"acceptEntry\"", "\"LogNets\"=hex:"}});
    // Without this check the test would also pass if the subkey had been skipped.
    ASSERT_EQ(qelva::pluginCount(), 1);
    EXPECT_EQ(offer(0), QELVA_NET_NOT_FOUND);
    EXPECT_EQ(referencesTaken(), 0);
}

TEST_F(PluginOffer, AMissingLibraryIsSkippedWithoutChangingTheResult) {
    scanPlugins({plugin(PLUGIN_A, "refuseEntry", netBytes({NET})),
                 plugin(MISSING_LIBRARY, "acceptEntry", netBytes({NET}))});
    EXPECT_EQ(offer(), QELVA_SOCK_HOST_NOT_FOUND) << "the last plug-in actually called";
    // Slots are matched by name because their order follows the library names. The comparison
    // demands a null module for the missing library and a loaded one for the other.
    for (int32_t i = 0; i < qelva::pluginCount(); ++i) {
        const qelva::PluginSlot &slot = qelva::pluginSlot(i);
        EXPECT_EQ(slot.module == nullptr, std::string(slot.libraryName) == MISSING_LIBRARY)
            << slot.libraryName;
    }
}

TEST_F(PluginOffer, ALibraryThatFailedToLoadIsTriedAgainNextTime) {
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET}))});
    // The injected failure is used up by the first offer, so the second one reaches the real
    // loader. This works only if the failed attempt left nothing behind in the slot.
    qelva::emu::failCall(qelva::emu::Call::LoadLibraryA, qelva::os::ERROR_MOD_NOT_FOUND, 0, 1);
    EXPECT_EQ(offer(), QELVA_NET_NOT_FOUND);
    EXPECT_EQ(qelva::pluginSlot(0).module, nullptr);
    EXPECT_EQ(referencesTaken(), 0);
    block = freshBlock();
    EXPECT_EQ(offer(), QELVA_SUCCESS);
    EXPECT_EQ(referencesTaken(), 1);
}

TEST_F(PluginOffer, AnEntryThatCannotBeFoundIsFreedAndTriedAgain) {
    scanPlugins({plugin(PLUGIN_A, "noSuchEntry", netBytes({NET}))});
    // The second round shows that the failed look-up is not remembered as final and that no
    // reference builds up from one attempt to the next.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(offer(), QELVA_NET_NOT_FOUND);
        EXPECT_EQ(qelva::pluginSlot(0).module, nullptr) << "attempt " << attempt;
        EXPECT_EQ(referencesTaken(), 0) << "the library was freed again";
    }
    EXPECT_EQ(qelva::emu::injectedFailures(qelva::emu::Call::FreeLibrary), 0u);

    // Scanning again empties the table first. This time the entry exists and only the look-up is
    // made to fail, so the next offer can succeed.
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET}))});
    qelva::emu::failCall(qelva::emu::Call::GetProcAddress, qelva::os::ERROR_PROC_NOT_FOUND, 0, 1);
    EXPECT_EQ(offer(), QELVA_NET_NOT_FOUND);
    EXPECT_EQ(qelva::pluginSlot(0).entry, nullptr);
    EXPECT_EQ(offer(), QELVA_SUCCESS) << "resolved on the next offer";
}

TEST_F(PluginOffer, ALibraryIsLoadedOnceAndFreedOnceAtUnload) {
    // The second plug-in serves net 8 and is never offered it, so loading everything at scan time
    // would give two references instead of one.
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET})),
                 plugin(PLUGIN_B, "acceptEntry", netBytes({NET + 1}))});
    for (int i = 0; i < 3; ++i) {
        block = freshBlock();
        ASSERT_EQ(offer(NET), QELVA_SUCCESS);
    }
    EXPECT_EQ(referencesTaken(), 1) << "one library loaded, b never used";
    qelva::unloadPlugins();
    EXPECT_EQ(referencesTaken(), 0);
    EXPECT_EQ(qelva::pluginSlot(0).module, nullptr);
    // The first unload left the module null, so this one has nothing to free; a second free would
    // push the count below its starting point.
    qelva::unloadPlugins();
    EXPECT_EQ(referencesTaken(), 0) << "never freed twice";
}

TEST_F(PluginOffer, ConcurrentFirstUsesLoadTheLibraryOnce) {
    scanPlugins({plugin(PLUGIN_A, "acceptEntry", netBytes({NET}))});
    constexpr int THREADS = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Starts at 1, which is not success, so a thread that never stored its result fails the check.
    // Each thread writes only its own element and the main thread reads after joining, so no lock
    // is needed.
    std::vector<QelvaResult> results(THREADS, 1);
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            HandleBlock own = freshBlock();
            ++ready;
            // Spins until all eight threads have arrived, so that they make their first offer at
            // nearly the same moment. Otherwise the first could finish loading before the others
            // begin.
            while (ready.load() < THREADS) {
            }
            results[i] = qelva::offerNetToPlugins(NET, 0, 0, 0, 0, 0, &own);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (QelvaResult result : results)
        EXPECT_EQ(result, QELVA_SUCCESS);
    // Every offer must reach the entry, giving eight calls, while the threads together take one
    // library reference.
    EXPECT_EQ(probeA.entryCalls(), THREADS);
    EXPECT_EQ(referencesTaken(), 1);
}

} // namespace
