// Manual-reset and auto-reset events.
#include "events.h"

#include "fault_injection.h"
#include "kernel_objects.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace qelva::emu {
namespace {

// An event is a flag under a mutex, with a condition variable for the threads that wait on it. The
// helpers below turn a handle into a reference held for the whole call, so an event whose handle
// is closed during a wait outlives that wait. The exported functions check for an injected failure
// and then use these helpers; device I/O calls the helpers directly, so a failure planned for
// SetEvent does not disturb request completion.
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

    qelva::os::DWORD wait(qelva::os::DWORD milliseconds) {
        std::unique_lock<std::mutex> hold(lock_);
        // Checked before sleeping and after each wake-up, so a set that came before the wait is
        // not lost and a spurious wake-up does not end it.
        auto isSignalled = [this] { return signalled_; };
        if (milliseconds == qelva::os::INFINITE)
            changed_.wait(hold, isSignalled);
        else if (!changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), isSignalled))
            return qelva::os::WAIT_TIMEOUT;
        // Cleared under the same lock that saw it set, so one set releases one waiter. The flag
        // does not count: two sets before a wait still release only one.
        if (!manualReset_)
            signalled_ = false;
        return qelva::os::WAIT_OBJECT_0;
    }

  private:
    const bool manualReset_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool signalled_;
};

} // namespace

bool signalEvent(qelva::os::HANDLE handle) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    if (event)
        event.as<Event>()->set();
    return static_cast<bool>(event);
}

bool clearEvent(qelva::os::HANDLE handle) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    if (event)
        event.as<Event>()->reset();
    return static_cast<bool>(event);
}

// WAIT_FAILED means the handle gave no event; GetOverlappedResult then waits on the device file
// instead.
qelva::os::DWORD waitForEvent(qelva::os::HANDLE handle, qelva::os::DWORD milliseconds) {
    ObjectRef event = referenceObject(handle, ObjectType::Event);
    return event ? event.as<Event>()->wait(milliseconds) : qelva::os::WAIT_FAILED;
}

} // namespace qelva::emu

namespace qelva::os {

HANDLE CreateEventA(void *, BOOL manualReset, BOOL initialState, const char *name) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::CreateEventA))
        return nullptr;
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED); // only unnamed events are emulated
        return nullptr;
    }
    std::unique_ptr<qelva::emu::Event> event(
        new (std::nothrow) qelva::emu::Event(manualReset != FALSE, initialState != FALSE));
    if (!event) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return qelva::emu::insertObject(std::move(event));
}

BOOL SetEvent(HANDLE event) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::SetEvent))
        return FALSE;
    return qelva::emu::signalEvent(event) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::ResetEvent))
        return FALSE;
    return qelva::emu::clearEvent(event) ? TRUE : FALSE;
}

// A timeout of 0 polls: it takes a signal already present or returns WAIT_TIMEOUT at once.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::WaitForSingleObject))
        return WAIT_FAILED;
    return qelva::emu::waitForEvent(object, milliseconds);
}

} // namespace qelva::os
