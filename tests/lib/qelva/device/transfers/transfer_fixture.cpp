/*
 * Opens a handle on a scripted device before each test and closes it afterwards, and supplies the
 * byte patterns and overlapped record that tests share. Setup scripts the status reply before
 * opening, because the open asks for it, and then empties the log so that a test sees only its own
 * requests. Teardown closes the handle unless closeHandle has run.
 */
#include "transfer_fixture.h"

#include "handles/attach_detach.h"
#include "handles/handle_pool.h"

namespace qelva::test {

Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    // Multiples of 7 repeat after 256 bytes, so i >> 8 shifts each further block: with seed 0x10,
    // byte 0 is 0x10 and byte 256 is 0x11.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(seed + 7 * i + (i >> 8));
    return bytes;
}

Bytes wordBytes(std::initializer_list<uint32_t> words) {
    Bytes bytes;
    for (uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(uint8_t(word >> shift));
    return bytes;
}

const void *threadContext() {
    return qelva::os::TlsGetValue(qelva::ioContextSlot());
}

CallerRecord::CallerRecord() {
    record_.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
    EXPECT_NE(record_.hEvent, nullptr);
}

CallerRecord::~CallerRecord() {
    qelva::os::CloseHandle(record_.hEvent);
}

void DeviceHandleTest::SetUp() {
    qelva::emu::clearFaults();
    blocksBefore = qelva::handleBlocksInUse();
    driver = std::make_unique<qelva::sim::ScriptedDriver>(qelva::sim::devicePath(net));
    DriverStatusReply status{};
    status.driverVersion = 0x2000;
    driver->onCode(statusCode).replyRecord(status);
    ASSERT_EQ(canOpen(net, 0, 64, 64, 10, 10, &handle), QELVA_SUCCESS);
    handleOpen = true;
    driver->clearRequests();
}

void DeviceHandleTest::TearDown() {
    // Cleared first, so that a failure injected by the test cannot hit the close below.
    qelva::emu::clearFaults();
    if (handleOpen) {
        EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
    }
    driver.reset();
}

QelvaHandle DeviceHandleTest::openAnother() {
    QelvaHandle another = nullptr;
    return canOpen(net, 0, 64, 64, 10, 10, &another) == QELVA_SUCCESS ? another : nullptr;
}

QelvaResult DeviceHandleTest::closeHandle() {
    // Cleared before closing, so teardown does not close again even if this close fails.
    handleOpen = false;
    return canClose(handle);
}

} // namespace qelva::test
