// Loopback handles opened and closed while other threads call on every value
// that was handed out: no crash, no handle handed out twice, only specified
// results, and every block back in the pool.
#include "handle_churn.h"
#include "handles/handle_pool.h"
#include "plugin_registry.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::test;
using namespace qelva::test;

constexpr uint32_t NET = 9;

TEST(LoopbackChurn, CallsOnValuesBeingClosedAndReopenedStayWithinTheSpecifiedResults) {
    scanPlugins({plugin(LOOPBACK_FILE, "loopbackEntry", netBytes({NET}))});
    ASSERT_EQ(qelva::pluginCount(), 1);
    uint32_t blocksBefore = qelva::handleBlocksInUse();

    // A port with no identifier enabled answers the take with its own code.
    ChurnOutcome outcome = runHandleChurn(ChurnPlan{NET}, {QELVA_NO_ID_ENABLED});
    EXPECT_GT(outcome.cycles, 0);
    EXPECT_GT(outcome.calls, 0);
    EXPECT_EQ(outcome.openFailures, 0);
    EXPECT_EQ(outcome.reusedWhileOpen, 0) << "canOpen returned a handle that was still open";
    for (const std::string &entry : outcome.unexpected)
        ADD_FAILURE() << "unexpected result " << entry;
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);

    qelva::resetPluginTable();
    qelva::emu::forgetRegistry();
}

} // namespace
