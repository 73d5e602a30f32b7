// Small helpers of the emulation's tests.
#pragma once

#include "os.h"
#include "os/emu/emu_control.h"
#include "scripted_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qelva::test {

// An address no page is mapped at, kept where the compiler cannot see it.
inline volatile uintptr_t unmappedAddress = 16;
inline volatile uint32_t *unmappedWord() {
    return reinterpret_cast<volatile uint32_t *>(unmappedAddress);
}

// Every test starts and ends without injected faults.
class EmuTest : public ::testing::Test {
  protected:
    void SetUp() override { qelva::emu::clearFaults(); }
    void TearDown() override { qelva::emu::clearFaults(); }
};

inline qelva::os::HANDLE openDevice(const std::string &path,
                                    qelva::os::DWORD flags = qelva::os::FILE_FLAG_OVERLAPPED) {
    return qelva::os::CreateFileA(path.c_str(), qelva::os::GENERIC_READ | qelva::os::GENERIC_WRITE,
                                  qelva::os::FILE_SHARE_READ | qelva::os::FILE_SHARE_WRITE, nullptr,
                                  qelva::os::OPEN_EXISTING,
                                  flags | qelva::os::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A scripted device of the given net, opened for overlapped I/O before each
// test and closed after it (unless the test closed it and cleared device).
class OpenDeviceTest : public EmuTest {
  protected:
    explicit OpenDeviceTest(unsigned net) : driver(qelva::sim::devicePath(net)) {}
    void SetUp() override {
        EmuTest::SetUp();
        device = openDevice(driver.path());
        ASSERT_NE(device, qelva::os::INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device != qelva::os::INVALID_HANDLE_VALUE)
            qelva::os::CloseHandle(device);
        EmuTest::TearDown();
    }

    qelva::sim::ScriptedDriver driver;
    qelva::os::HANDLE device = qelva::os::INVALID_HANDLE_VALUE;
};

// An overlapped record with its own manual-reset event.
struct OverlappedRecord {
    qelva::os::OVERLAPPED record;
    OverlappedRecord() {
        std::memset(&record, 0, sizeof record);
        record.hEvent =
            qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::FALSE, nullptr);
    }
    ~OverlappedRecord() { qelva::os::CloseHandle(record.hEvent); }
    OverlappedRecord(const OverlappedRecord &) = delete;
    OverlappedRecord &operator=(const OverlappedRecord &) = delete;
    qelva::os::OVERLAPPED *get() { return &record; }
    bool signalled() const {
        return qelva::os::WaitForSingleObject(record.hEvent, 0) == qelva::os::WAIT_OBJECT_0;
    }
};

} // namespace qelva::test
