// Handles of a scripted device opened and closed while other threads call on
// every value that was handed out: no crash, no handle handed out twice, only
// specified results, and nothing left behind.
#include "device_fixture.h"
#include "handle_churn.h"

#include <cstring>

namespace qelva::test {
namespace {

constexpr uint32_t baudrateCode = 0x80002048;

class DeviceChurn : public DeviceTest {};

TEST_F(DeviceChurn, CallsOnValuesBeingClosedAndReopenedStayWithinTheSpecifiedResults) {
    uint32_t rate = 500000;
    std::vector<uint8_t> rateBytes(sizeof rate);
    std::memcpy(rateBytes.data(), &rate, sizeof rate);
    driver->onCode(baudrateCode).reply(rateBytes);

    ChurnOutcome outcome = runHandleChurn(ChurnPlan{net});
    EXPECT_GT(outcome.cycles, 0);
    EXPECT_GT(outcome.calls, 0);
    EXPECT_EQ(outcome.openFailures, 0);
    EXPECT_EQ(outcome.reusedWhileOpen, 0) << "canOpen returned a handle that was still open";
    for (const std::string &entry : outcome.unexpected)
        ADD_FAILURE() << "unexpected result " << entry;
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
    EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore) << "every device object closed";
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), localBefore) << "the threads' contexts are gone";
    EXPECT_EQ(driver->opens(), driver->cleanups());
}

} // namespace
} // namespace qelva::test
