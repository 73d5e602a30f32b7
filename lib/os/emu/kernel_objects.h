// The handle table of kernel objects (events, device files).
//
// A handle names one slot of a table and the slot's generation; a slot's
// generation grows each time it is reused and a slot whose generation is
// exhausted is retired, so no handle value ever names two objects in one
// process. Looking a handle up takes no lock: it counts a reference on one of
// several per-thread counters of the slot, so threads using the same handle
// do not write the same cache line.
#pragma once

#include "os.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qelva::emu {

enum class ObjectType : uint8_t { Event, DeviceFile };

class KernelObject {
  public:
    explicit KernelObject(ObjectType type) : type_(type) {}
    KernelObject(const KernelObject &) = delete;
    KernelObject &operator=(const KernelObject &) = delete;
    virtual ~KernelObject() = default;
    ObjectType type() const { return type_; }
    // The handle has just been closed; calls in progress may still use the
    // object, and it goes away when the last of them ends.
    virtual void onHandleClosed() {}

  private:
    ObjectType type_;
};

struct HandleSlot;

// A counted reference to a live object; it may be released on any thread.
class ObjectRef {
  public:
    ObjectRef() = default;
    ObjectRef(HandleSlot *slot, std::atomic<int32_t> *counter, KernelObject *object)
        : slot_(slot), counter_(counter), object_(object) {}
    ObjectRef(ObjectRef &&other) noexcept { *this = std::move(other); }
    ObjectRef &operator=(ObjectRef &&other) noexcept;
    ObjectRef(const ObjectRef &) = delete;
    ObjectRef &operator=(const ObjectRef &) = delete;
    ~ObjectRef() { release(); }

    explicit operator bool() const { return object_ != nullptr; }
    KernelObject *get() const { return object_; }
    template <typename T> T *as() const { return static_cast<T *>(object_); }
    void release();
    // Another reference to the same object (for a request that outlives a call).
    ObjectRef duplicate() const;

  private:
    HandleSlot *slot_ = nullptr;
    std::atomic<int32_t> *counter_ = nullptr;
    KernelObject *object_ = nullptr;
};

// Gives the object a new handle; null with ERROR_NO_SYSTEM_RESOURCES when
// the table is full (the object is then destroyed).
qelva::os::HANDLE insertObject(std::unique_ptr<KernelObject> object);

// The live object behind `handle` if it has the given type; otherwise an
// empty reference and ERROR_INVALID_HANDLE as the thread's last error.
ObjectRef referenceObject(qelva::os::HANDLE handle, ObjectType type);

// Closes the handle: later lookups fail, onHandleClosed runs once, and the
// object goes when no call uses it any more. False with ERROR_INVALID_HANDLE
// for a handle that is not open.
bool closeObject(qelva::os::HANDLE handle);

} // namespace qelva::emu
