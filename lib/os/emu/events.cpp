// Manual-reset and auto-reset events.
#include "events.h"

#include "fault_injection.h"
#include "kernel_objects.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace emu {
namespace {

class Event : public KernelObject {
  public:
    Event(bool manualReset, bool signalled)
        : KernelObject(ObjectType::Event), manualReset_(manualReset), signalled_(signalled) {}

    void set() {
        std::lock_guard<std::mutex> hold(lock_);
        signalled_ = true;
        if (manualReset_)
            changed_.notify_all();
        else
            changed_.notify_one();
    }

    void reset() {
        std::lock_guard<std::mutex> hold(lock_);
        signalled_ = false;
    }

    qos::DWORD wait(qos::DWORD milliseconds) {
        std::unique_lock<std::mutex> hold(lock_);
        auto isSignalled = [this] { return signalled_; };
        if (milliseconds == qos::INFINITE)
            changed_.wait(hold, isSignalled);
        else if (!changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), isSignalled))
            return qos::WAIT_TIMEOUT;
        if (!manualReset_)
            signalled_ = false;
        return qos::WAIT_OBJECT_0;
    }

  private:
    const bool manualReset_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool signalled_;
};

} // namespace

bool signalEvent(qos::HANDLE handle) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    if (event)
        event.as<Event>()->set();
    return static_cast<bool>(event);
}

bool clearEvent(qos::HANDLE handle) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    if (event)
        event.as<Event>()->reset();
    return static_cast<bool>(event);
}

qos::DWORD waitForEvent(qos::HANDLE handle, qos::DWORD milliseconds) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    return event ? event.as<Event>()->wait(milliseconds) : qos::WAIT_FAILED;
}

} // namespace emu

namespace qos {

HANDLE CreateEventA(void *, BOOL manualReset, BOOL initialState, const char *name) {
    if (emu::injectedFailure(emu::Call::CreateEventA))
        return nullptr;
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED); // only unnamed events are emulated
        return nullptr;
    }
    std::unique_ptr<emu::Event> event(new (std::nothrow)
                                          emu::Event(manualReset != FALSE, initialState != FALSE));
    if (!event) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return emu::insertObject(std::move(event));
}

BOOL SetEvent(HANDLE event) {
    if (emu::injectedFailure(emu::Call::SetEvent))
        return FALSE;
    return emu::signalEvent(event) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
    if (emu::injectedFailure(emu::Call::ResetEvent))
        return FALSE;
    return emu::clearEvent(event) ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (emu::injectedFailure(emu::Call::WaitForSingleObject))
        return WAIT_FAILED;
    return emu::waitForEvent(object, milliseconds);
}

} // namespace qos
