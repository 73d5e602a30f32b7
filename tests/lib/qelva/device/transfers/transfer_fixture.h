// A handle opened on a scripted device, and the small helpers the device
// backend's tests share: byte patterns, the thread's overlapped context, and
// an overlapped record of the caller's own.
#pragma once

#include "emu/emu_control.h"
#include "os.h"
#include "qelva.h"
#include "scripted_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qelva::test {

constexpr uint32_t statusCode = 0x80002200;

using Bytes = std::vector<uint8_t>;

// n bytes that differ from one another and from other seeds.
Bytes pattern(size_t n, uint8_t seed);
// The little-endian bytes of 32-bit words.
Bytes wordBytes(std::initializer_list<uint32_t> words);
template <typename Record> Bytes bytesOf(const Record &record) {
    const auto *first = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(first, first + sizeof record);
}

// The calling thread's overlapped context, or null while it has none.
const void *threadContext();

// An overlapped record owned by the caller, with a manual-reset event.
class CallerRecord {
  public:
    CallerRecord();
    ~CallerRecord();
    CallerRecord(const CallerRecord &) = delete;
    CallerRecord &operator=(const CallerRecord &) = delete;
    QelvaOverlapped *get() { return reinterpret_cast<QelvaOverlapped *>(&record_); }
    const void *address() const { return &record_; }

  private:
    qelva::os::OVERLAPPED record_{};
};

// A test with a scripted device on its net and a handle open on it. The
// driver answers the status query of the open; its request log starts empty.
class DeviceHandleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens another handle on the fixture's device; null when the open failed.
    QelvaHandle openAnother();
    // The handle block behind the fixture's handle.
    HandleBlock *block() const { return static_cast<HandleBlock *>(handle); }
    // Closes the fixture's handle; TearDown then leaves it alone.
    QelvaResult closeHandle();

    static constexpr uint32_t net = 0x3C;
    std::unique_ptr<qelva::sim::ScriptedDriver> driver;
    QelvaHandle handle = nullptr;
    bool handleOpen = false;
    uint32_t blocksBefore = 0;
};

} // namespace qelva::test
