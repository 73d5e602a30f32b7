/*
 * Sets up a scripted device for each test and notes how many blocks, allocations and kernel
 * objects exist once it is in place, so that tests can compare after their closes.
 */
#include "device_fixture.h"

namespace qelva::test {

DriverStatusReply statusReplyWithVersion(uint16_t driverVersion) {
    DriverStatusReply reply{};
    reply.driverVersion = driverVersion;
    return reply;
}

void DeviceTest::SetUp() {
    qelva::emu::clearFaults();
    driver = std::make_unique<qelva::sim::ScriptedDriver>(qelva::sim::devicePath(net));
    driver->onCode(statusCode).replyRecord(statusReplyWithVersion(0x2000));
    blocksBefore = qelva::handleBlocksInUse();
    localBefore = qelva::emu::liveLocalAllocations();
    objectsBefore = qelva::emu::liveKernelObjects();
}

void DeviceTest::TearDown() {
    qelva::emu::clearFaults();
    driver.reset();
}

QelvaResult DeviceTest::open(QelvaHandle *handle, uint32_t mode, uint32_t txQueue, uint32_t rxQueue,
                             uint32_t txTimeout, uint32_t rxTimeout) {
    return canOpen(net, mode, txQueue, rxQueue, txTimeout, rxTimeout, handle);
}

QelvaHandle DeviceTest::openOrFail() {
    QelvaHandle handle = nullptr;
    EXPECT_EQ(open(&handle), QELVA_SUCCESS);
    // The open has already sent three setup requests and a status query; dropping them lets a test
    // index its own requests from 0.
    driver->clearRequests();
    return handle;
}

} // namespace qelva::test
