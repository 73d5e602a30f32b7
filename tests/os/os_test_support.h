// Small helpers of the emulation's tests.
#pragma once

#include "os.h"
#include "os/emu/emu_control.h"
#include "scripted_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostest {

// An address no page is mapped at, kept where the compiler cannot see it.
inline volatile uintptr_t unmappedAddress = 16;
inline volatile uint32_t *unmappedWord() {
    return reinterpret_cast<volatile uint32_t *>(unmappedAddress);
}

// Every test starts and ends without injected faults.
class EmuTest : public ::testing::Test {
  protected:
    void SetUp() override { emu::clearFaults(); }
    void TearDown() override { emu::clearFaults(); }
};

inline qos::HANDLE openDevice(const std::string &path,
                              qos::DWORD flags = qos::FILE_FLAG_OVERLAPPED) {
    return qos::CreateFileA(path.c_str(), qos::GENERIC_READ | qos::GENERIC_WRITE,
                            qos::FILE_SHARE_READ | qos::FILE_SHARE_WRITE, nullptr,
                            qos::OPEN_EXISTING, flags | qos::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A scripted device of the given net, opened for overlapped I/O before each
// test and closed after it (unless the test closed it and cleared device).
class OpenDeviceTest : public EmuTest {
  protected:
    explicit OpenDeviceTest(unsigned net) : driver(sim::devicePath(net)) {}
    void SetUp() override {
        EmuTest::SetUp();
        device = openDevice(driver.path());
        ASSERT_NE(device, qos::INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device != qos::INVALID_HANDLE_VALUE)
            qos::CloseHandle(device);
        EmuTest::TearDown();
    }

    sim::ScriptedDriver driver;
    qos::HANDLE device = qos::INVALID_HANDLE_VALUE;
};

// An overlapped record with its own manual-reset event.
struct OverlappedRecord {
    qos::OVERLAPPED record;
    OverlappedRecord() {
        std::memset(&record, 0, sizeof record);
        record.hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::FALSE, nullptr);
    }
    ~OverlappedRecord() { qos::CloseHandle(record.hEvent); }
    OverlappedRecord(const OverlappedRecord &) = delete;
    OverlappedRecord &operator=(const OverlappedRecord &) = delete;
    qos::OVERLAPPED *get() { return &record; }
    bool signalled() const {
        return qos::WaitForSingleObject(record.hEvent, 0) == qos::WAIT_OBJECT_0;
    }
};

} // namespace ostest
