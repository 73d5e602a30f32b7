// Opening a net on the simulated device through the real qelva.dll: every way
// the open sequence fails gives its result, INVALID_HANDLE_VALUE, and the
// untranslated reason as the thread's last-error value.
#include "sim_device_client.h"

#include <gtest/gtest.h>

namespace qelva::test {
namespace {

constexpr uint32_t queueSizesCode = 0x8000203C;
constexpr uint32_t modeCode = 0x80002010;
constexpr uint32_t timeoutsCode = 0x80002014;
constexpr uint32_t statusCode = 0x80002200;
constexpr uint32_t net = firstNet;

class SimDeviceOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qelva().canClose) << "qelva.dll not loaded or incomplete";
        ASSERT_TRUE(control.opened())
            << "no simulated device on net " << net << " (scripts/sim-device.sh start)";
    }
    // Opens, expecting a failure; the handle written must be INVALID_HANDLE_VALUE.
    void expectFailedOpen(uint32_t result, DWORD lastError) {
        QelvaHandle handle = nullptr;
        SetLastError(untouched);
        uint32_t got = qelva().canOpen(net, 0, 64, 64, 100, 100, &handle);
        DWORD reason = GetLastError();
        EXPECT_EQ(got, result);
        EXPECT_EQ(reason, lastError);
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
    }
    // The handles open on the net, as the driver counts them in its status.
    static uint32_t handlesOnNet(QelvaHandle handle) {
        StatusRecord status{};
        if (qelva().canStatus(handle, &status) != 0)
            return 0;
        return uint32_t(status.replyBytes[0]) | uint32_t(status.replyBytes[1]) << 8;
    }
    NetControl control{net};
};

// First in the program on purpose: the first failed open of a process once
// lost its reason in the first use of the platform's barrier.
TEST_F(SimDeviceOpen, FirstFailedOpenOfTheProcessKeepsItsReason) {
    ASSERT_TRUE(control.leavePending(queueSizesCode));
    expectFailedOpen(ERROR_IO_PENDING, ERROR_IO_PENDING);
}

struct OpenFault {
    const char *intent;
    uint32_t action;
    uint32_t code;
    uint32_t status; // completion status, or reported length for QELVASIM_REPLY_LENGTH
    uint32_t result;
    DWORD lastError;
};

const OpenFault openFaults[] = {
    {"queue sizes left pending", QELVASIM_LEAVE_PENDING, queueSizesCode, 0, 997, 997},
    {"mode left pending", QELVASIM_LEAVE_PENDING, modeCode, 0, 997, 997},
    {"timeouts left pending", QELVASIM_LEAVE_PENDING, timeoutsCode, 0, 997, 997},
    {"queue sizes: bad command becomes not ready", QELVASIM_COMPLETE, queueSizesCode,
     statusBadCommand, 21, 22},
    {"mode: bad command becomes not ready", QELVASIM_COMPLETE, modeCode, statusBadCommand, 21, 22},
    {"timeouts: a product code unchanged", QELVASIM_COMPLETE, timeoutsCode, 0xE0000013, 0xE0000013,
     0xE0000013},
    {"queue sizes: invalid parameter", QELVASIM_COMPLETE, queueSizesCode, statusInvalidParameter,
     87, 87},
    {"mode: not ready", QELVASIM_COMPLETE, modeCode, statusNotReady, 21, 21},
    {"status: the translated code is the last error", QELVASIM_COMPLETE, statusCode,
     statusBadCommand, 21, 21},
    {"status: cancelled", QELVASIM_COMPLETE, statusCode, statusCancelled, 995, 995},
    {"status: an empty reply reads as version 0", QELVASIM_REPLY_LENGTH, statusCode, 0, 0xE0000012,
     0xE0000012},
};

TEST_F(SimDeviceOpen, EveryFailingStepGivesItsResultAndLastError) {
    for (const OpenFault &fault : openFaults) {
        SCOPED_TRACE(fault.intent);
        ASSERT_TRUE(control.reset());
        bool set = fault.action == QELVASIM_REPLY_LENGTH
                       ? control.replyLength(fault.code, fault.status)
                   : fault.action == QELVASIM_COMPLETE ? control.fail(fault.code, fault.status)
                                                       : control.leavePending(fault.code);
        ASSERT_TRUE(set);
        expectFailedOpen(fault.result, fault.lastError);
        // The rule was used up by this open: the next one succeeds, and finds
        // only itself and the test's own handle open on the net (the failed
        // open closed its device object).
        QelvaHandle handle = openNet(net);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handlesOnNet(handle), 2u);
        EXPECT_EQ(qelva().canClose(handle), 0u);
    }
}

TEST_F(SimDeviceOpen, DriverVersionBelowTheFloorIsRefused) {
    ASSERT_TRUE(control.driverVersion(0x1FFF));
    expectFailedOpen(0xE0000012, 0xE0000012);
    ASSERT_TRUE(control.driverVersion(0x2000));
    QelvaHandle handle = openNet(net);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handlesOnNet(handle), 2u);
    EXPECT_EQ(qelva().canClose(handle), 0u);
}

TEST_F(SimDeviceOpen, NetWithoutDeviceObjectGivesNotPresentWithPathNotFound) {
    QelvaHandle handle = nullptr;
    SetLastError(untouched);
    EXPECT_EQ(qelva().canOpen(netWithoutDevice, 0, 64, 64, 0, 0, &handle), 2u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
}

TEST_F(SimDeviceOpen, RefusedArgumentsLeaveTheLastErrorAndTheHandleAlone) {
    QelvaHandle handle = reinterpret_cast<QelvaHandle>(uintptr_t(0x1234));
    SetLastError(untouched);
    EXPECT_EQ(qelva().canOpen(256, 0, 64, 64, 0, 0, &handle), 87u);
    EXPECT_EQ(qelva().canOpen(net, 0, 64, 64, 0, 0, nullptr), 87u);
    EXPECT_EQ(GetLastError(), untouched);
    EXPECT_EQ(handle, reinterpret_cast<QelvaHandle>(uintptr_t(0x1234)));
}

// Both hexadecimal conversions of the path carry the net: the driver names
// the net that answered in the status reply.
TEST_F(SimDeviceOpen, EachNetOpensItsOwnDeviceObject) {
    for (uint32_t each = firstNet; each < firstNet + netCount; ++each) {
        QelvaHandle handle = openNet(each);
        ASSERT_NE(handle, nullptr) << "net " << each;
        StatusRecord status{};
        EXPECT_EQ(qelva().canStatus(handle, &status), 0u);
        EXPECT_EQ(status.replyWordB, each);
        EXPECT_EQ(qelva().canClose(handle), 0u);
    }
}

TEST_F(SimDeviceOpen, TwoOpensOfOneNetGiveTwoHandles) {
    QelvaHandle first = openNet(net);
    QelvaHandle second = openNet(net);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    uint32_t firstDevice = 0, secondDevice = 0;
    EXPECT_EQ(qelva().canIoctl(first, QELVA_CMD_GET_DEVICE_HANDLE, &firstDevice), 0u);
    EXPECT_EQ(qelva().canIoctl(second, QELVA_CMD_GET_DEVICE_HANDLE, &secondDevice), 0u);
    EXPECT_NE(firstDevice, secondDevice);
    EXPECT_EQ(qelva().canClose(first), 0u);
    EXPECT_EQ(qelva().canClose(second), 0u);
}

} // namespace
} // namespace qelva::test
