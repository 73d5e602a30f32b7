// An open device object: the kernel object behind a CreateFileA handle.
#pragma once

#include "device_driver.h"
#include "kernel_objects.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qelva::emu {

class DeviceFile : public KernelObject {
  public:
    DeviceFile(std::shared_ptr<DeviceDriver> driver, uint64_t instance, qelva::os::DWORD flags)
        : KernelObject(ObjectType::DeviceFile), driver_(std::move(driver)), instance_(instance),
          flags_(flags) {}

    DeviceDriver &driver() const { return *driver_; }
    uint64_t instance() const { return instance_; }
    bool overlappedIo() const { return (flags_ & qelva::os::FILE_FLAG_OVERLAPPED) != 0; }
    void onHandleClosed() override { driver_->cleanup(instance_); }

    // Waits on the file itself, for overlapped records without an event.
    template <typename Done> void waitForCompletion(Done done) {
        std::unique_lock<std::mutex> hold(completionLock_);
        completion_.wait(hold, done);
    }
    void noteCompletion() {
        std::lock_guard<std::mutex> hold(completionLock_);
        completion_.notify_all();
    }

  private:
    std::shared_ptr<DeviceDriver> driver_;
    const uint64_t instance_;
    const qelva::os::DWORD flags_;
    std::mutex completionLock_;
    std::condition_variable completion_;
};

} // namespace qelva::emu
