// A call that pinned its handle before a close ran to its end: the close shut
// the request gate and closed the device object, so the call's request must
// be refused with 6 and never reach the driver, whichever way the calling
// thread passes the gate (a thread with a context announces itself in its
// own slot; a thread without one, using a record of its own, counts itself
// in the gate word). Driven through the handle layer's test seams: the close
// runs on the calling thread at the point where its call is pinned. Once it
// has run, every DeviceIoControl fails with a code of the test's own, so a
// request sent past the gate shows in the result even where the closed
// handle value would refuse it too.
#include "transfer_fixture.h"

#include "handles/handle_pool.h"
#include "handles/test_seam.h"

#include <thread>

namespace qelva::test {
namespace {

using qelva::seam::Point;

constexpr uint32_t readCode = 0x8000202C;
constexpr uint32_t writeCode = 0x8000201C;
constexpr uint32_t sentAnyway = 0xE00000F7;

enum class Caller { threadWithContext, threadWithoutContext };

struct GateCase {
    const char *name;
    Caller caller;
    bool callersRecord; // the call passes a record of its own
    uint32_t code;      // the request the call would make; 0: the status query
};

// One line per way of passing the gate.
const GateCase gateCases[] = {
    {"StatusOnTheContext", Caller::threadWithContext, false, 0},
    {"ReadOnTheContext", Caller::threadWithContext, false, readCode},
    {"WriteOnTheContext", Caller::threadWithContext, false, writeCode},
    {"ReadOnARecordOfAThreadWithAContext", Caller::threadWithContext, true, readCode},
    {"ReadOnARecordOfAThreadWithoutAContext", Caller::threadWithoutContext, true, readCode},
    {"WriteOnARecordOfAThreadWithoutAContext", Caller::threadWithoutContext, true, writeCode},
};

class GateReplayTest : public DeviceHandleTest, public ::testing::WithParamInterface<GateCase> {
  protected:
    void TearDown() override {
        qelva::seam::setHook(nullptr);
        closing = nullptr;
        DeviceHandleTest::TearDown();
    }

    // Closes the fixture's handle once, on the thread whose call is pinned.
    static void closeWhenPinned(Point point, HandleBlock *) {
        GateReplayTest *test = closing;
        if (point != Point::beforeCall || !test || test->closeResult != QELVA_UNKNOWN)
            return;
        test->closeResult = test->closeHandle();
        qelva::emu::failCall(qelva::emu::Call::DeviceIoControl, sentAnyway);
    }

    // The case's call on the fixture's handle, the close falling between its
    // pin and its request.
    QelvaResult callClosedWhilePinned(const GateCase &gate) {
        closing = this;
        qelva::seam::setHook(&closeWhenPinned);
        CallerRecord record;
        FrameRecord frame{};
        count = 1;
        QelvaOverlapped *overlapped = gate.callersRecord ? record.get() : nullptr;
        if (gate.code == 0)
            return canStatus(handle, reinterpret_cast<StatusRecord *>(&frame));
        if (gate.code == readCode)
            return canRead(handle, &frame, &count, overlapped);
        return canWrite(handle, &frame, &count, overlapped);
    }

    static inline GateReplayTest *closing = nullptr;
    QelvaResult closeResult = QELVA_UNKNOWN;
    int32_t count = 0;
};

TEST_P(GateReplayTest, ARequestAfterTheCloseIsRefusedAndNeverReachesTheDriver) {
    const GateCase &gate = GetParam();
    QelvaResult result = QELVA_UNKNOWN;
    bool hadContext = false;
    if (gate.caller == Caller::threadWithContext) {
        ASSERT_NE(threadContext(), nullptr) << "the open's status query made this thread's";
        hadContext = true;
        result = callClosedWhilePinned(gate);
    } else {
        std::thread fresh([&] {
            hadContext = threadContext() != nullptr;
            result = callClosedWhilePinned(gate);
        });
        fresh.join();
        EXPECT_FALSE(hadContext) << "a new thread has no context";
    }

    EXPECT_EQ(closeResult, QELVA_SUCCESS) << "the close ran while the call was pinned";
    EXPECT_EQ(result, QELVA_INVALID_HANDLE) << "the gate refused it";
    EXPECT_EQ(qelva::emu::injectedFailures(qelva::emu::Call::DeviceIoControl), 0u)
        << "nothing was sent";
    if (gate.code != 0) {
        EXPECT_EQ(count, 0) << "nothing moved";
    }
    EXPECT_TRUE(driver->requests().empty()) << "no request reached the closed device";
    EXPECT_EQ(driver->cleanups(), 1u);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "the call's unpin freed the block";
}

INSTANTIATE_TEST_SUITE_P(EveryWayThroughTheGate, GateReplayTest, ::testing::ValuesIn(gateCases),
                         [](const ::testing::TestParamInfo<GateCase> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace qelva::test
