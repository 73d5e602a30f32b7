// The driver side of the emulation's device namespace: a driver registers a
// device object under a path ("\\.\CAN0\0"); CreateFileA on that path opens
// it, DeviceIoControl hands it requests and CloseHandle runs its cleanup.
//
// A request reaches DeviceDriver::control on the calling thread. The driver
// reads the input during that call. It then either completes the request at
// once (DeviceRequest::complete) or keeps it going (DeviceRequest::pend) and
// completes the PendingRequest later, from any thread, writing the reply
// straight into the caller's output buffer, which the caller keeps alive
// meanwhile. A request the driver neither completes nor keeps fails with
// ERROR_INVALID_FUNCTION. When a handle is closed, cleanup runs and the driver
// completes every request of that opening that still waits.
#pragma once

#include "os.h"

#include <cstdint>
#include <memory>

namespace qelva::emu {

struct DeviceOpening {
    uint64_t instance; // one number per successful or attempted open, never reused
    const char *path;
    qelva::os::DWORD access;
    qelva::os::DWORD flags;
};

struct RequestState;

class PendingRequest {
  public:
    PendingRequest() = default;
    explicit PendingRequest(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    PendingRequest(PendingRequest &&) noexcept = default;
    PendingRequest &operator=(PendingRequest &&other) noexcept;
    // A request dropped without completion ends with ERROR_OPERATION_ABORTED.
    ~PendingRequest();

    explicit operator bool() const { return state_ != nullptr; }
    void *output() const;
    qelva::os::DWORD outputLength() const;
    uint64_t instance() const;
    // Ends the request: `error` 0 is success; `bytes` is the count reported.
    void complete(qelva::os::DWORD error, qelva::os::DWORD bytes);

  private:
    std::shared_ptr<RequestState> state_;
};

struct RequestOutcome; // what the driver did with a request, kept by the emulation

class DeviceRequest {
  public:
    qelva::os::DWORD controlCode() const { return controlCode_; }
    const void *input() const { return input_; }
    qelva::os::DWORD inputLength() const { return inputLength_; }
    void *output() const { return output_; }
    qelva::os::DWORD outputLength() const { return outputLength_; }
    // The caller's overlapped record, or null.
    const qelva::os::OVERLAPPED *overlapped() const { return overlapped_; }
    uint64_t instance() const { return instance_; }

    // Ends the request now: `error` 0 is success; `bytes` is the count reported.
    void complete(qelva::os::DWORD error, qelva::os::DWORD bytes);
    // Keeps the request going; complete it later through the result.
    PendingRequest pend();

    DeviceRequest(const DeviceRequest &) = delete;
    DeviceRequest &operator=(const DeviceRequest &) = delete;

  private:
    friend struct DeviceIo;
    DeviceRequest() = default;

    qelva::os::DWORD controlCode_ = 0;
    const void *input_ = nullptr;
    qelva::os::DWORD inputLength_ = 0;
    void *output_ = nullptr;
    qelva::os::DWORD outputLength_ = 0;
    qelva::os::OVERLAPPED *overlapped_ = nullptr;
    uint64_t instance_ = 0;
    RequestOutcome *outcome_ = nullptr;
};

class DeviceDriver {
  public:
    virtual ~DeviceDriver() = default;
    // 0 admits the opening; any other value fails CreateFileA with that code.
    virtual qelva::os::DWORD open(const DeviceOpening &opening) = 0;
    virtual void control(DeviceRequest &request) = 0;
    // The handle of this opening was closed.
    virtual void cleanup(uint64_t instance) = 0;
};

// Registers a device object; false when the path is taken. The namespace
// keeps the driver alive as long as the path or any opening uses it.
bool registerDevice(const char *path, std::shared_ptr<DeviceDriver> driver);
// Removes the path; open handles keep working.
bool unregisterDevice(const char *path);

} // namespace qelva::emu
