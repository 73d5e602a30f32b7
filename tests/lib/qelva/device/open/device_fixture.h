// A scripted device per test: the net's device object answers as the test
// says, and a status reply the open accepts is on standing order.
#pragma once

#include "emu/emu_control.h"
#include "handles/handle_pool.h"
#include "qelva.h"
#include "scripted_driver.h"

#include <gtest/gtest.h>

#include <memory>

namespace qelva::test {

constexpr uint32_t setupQueueSizes = 0x8000203C;
constexpr uint32_t setupMode = 0x80002010;
constexpr uint32_t setupTimeouts = 0x80002014;
constexpr uint32_t statusCode = 0x80002200;

DriverStatusReply statusReplyWithVersion(uint16_t driverVersion);

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the fixture's net; the result of canOpen.
    QelvaResult open(QelvaHandle *handle, uint32_t mode = 0x11, uint32_t txQueue = 64,
                     uint32_t rxQueue = 128, uint32_t txTimeout = 5, uint32_t rxTimeout = 7);
    QelvaHandle openOrFail();

    static constexpr uint32_t net = 0x2A;
    std::unique_ptr<qelva::sim::ScriptedDriver> driver;
    uint32_t blocksBefore = 0;
    long localBefore = 0;
    long objectsBefore = 0;
};

} // namespace qelva::test
