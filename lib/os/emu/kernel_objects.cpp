// The handle table: see kernel_objects.h.
#include "kernel_objects.h"

#include "fault_injection.h"

#include <mutex>
#include <new>

namespace qelva::emu {
namespace {

constexpr unsigned kSlotBits = 14;
constexpr uint32_t kSlotCount = 1u << kSlotBits;
constexpr uint32_t kSlotsPerChunk = 64;
constexpr uint32_t kChunkCount = kSlotCount / kSlotsPerChunk;
constexpr unsigned kCounterCount = 16;
// Handle value: generation, slot index, two zero bits (as Windows handles).
constexpr unsigned kGenerationShift = kSlotBits + 2;
// With 32-bit pointers the shift of 16 leaves 16 bits, so generations end at 65535. With 64-bit
// pointers the limit is what the 32-bit generation variables can hold.
constexpr uint32_t kMaxGeneration =
    sizeof(void *) == 4 ? (1u << (32 - kGenerationShift)) - 1 : 0xFFFFFFFFu;

// A slot goes from free to live, closed, destroying and back to free, all under one generation;
// insertObject() raises the generation when it makes the slot live again.
enum Phase : uint64_t { kFree = 0, kLive = 1, kClosed = 2, kDestroying = 3 };

// The phase takes the low two bits: generation 5 while live is 5 * 4 + 1 = 21.
uint64_t stateOf(uint32_t generation, Phase phase) {
    return (static_cast<uint64_t>(generation) << 2) | phase;
}
uint32_t generationOf(uint64_t state) {
    return static_cast<uint32_t>(state >> 2);
}
Phase phaseOf(uint64_t state) {
    return static_cast<Phase>(state & 3);
}

// The alignment gives each counter a cache line of its own, so threads on different counters do
// not slow each other down.
struct alignas(64) Counter {
    std::atomic<int32_t> value{0};
};

} // namespace

struct HandleSlot {
    // Generation and phase in one word, so that one load tells whether a
    // handle still names the live object.
    alignas(64) std::atomic<uint64_t> state{0};
    std::atomic<KernelObject *> object{nullptr};
    uint32_t index = 0;
    // References in use, spread over counters picked per thread.
    Counter counters[kCounterCount];
};

namespace {

struct Chunk {
    HandleSlot slots[kSlotsPerChunk];
};

// Chunks are allocated on demand and never freed, so a slot pointer stays valid even after the
// slot's handle is closed.
std::atomic<Chunk *> chunks[kChunkCount];
std::atomic<long> liveObjects{0};

// Slot allocation, off the request path.
std::mutex allocationLock;
// A stack of the slots that can be reused, guarded by allocationLock; its first freeSlotCount
// entries are valid.
QOS_SPARSE_ZEROED uint32_t freeSlots[kSlotCount];
uint32_t freeSlotCount = 0;
uint32_t slotsEverUsed = 0;

std::atomic<uint32_t> nextThreadIndex{0};

// Threads are dealt counters in turn, so the 17th thread shares one with the first. Only the sum
// over a slot's counters tells whether it is in use.
std::atomic<int32_t> &counterOfThisThread(HandleSlot &slot) {
    thread_local unsigned index = nextThreadIndex.fetch_add(1) % kCounterCount;
    return slot.counters[index].value;
}

HandleSlot *slotAt(uint32_t index) {
    Chunk *chunk = chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk->slots[index % kSlotsPerChunk];
}

// Under allocationLock: a slot with a generation left, or null.
HandleSlot *takeSlot() {
    if (freeSlotCount > 0)
        return slotAt(freeSlots[--freeSlotCount]);
    if (slotsEverUsed == kSlotCount)
        return nullptr;
    uint32_t index = slotsEverUsed;
    std::atomic<Chunk *> &chunk = chunks[index / kSlotsPerChunk];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        Chunk *fresh = new (std::nothrow) Chunk;
        if (fresh == nullptr)
            return nullptr;
        // Slots are first used in index order, so a missing chunk is met at its first slot and
        // index is a multiple of 64 here. The indices must be filled in before the release store
        // below lets lookups see the chunk.
        for (uint32_t i = 0; i < kSlotsPerChunk; ++i)
            fresh->slots[i].index = index + i;
        chunk.store(fresh, std::memory_order_release);
    }
    ++slotsEverUsed;
    return slotAt(index);
}

// Runs on every release after the close: the last user destroys the object.
// Every access here is sequentially consistent, which makes a user that found
// the slot live visible to whoever sums the counters after the close.
void destroyIfUnused(HandleSlot &slot, uint64_t closedState) {
    int32_t users = 0;
    for (Counter &counter : slot.counters)
        users += counter.value.load();
    // A failed lookup may have raised a counter for a moment. Leaving is fine then, because that
    // lookup's own release comes back here.
    if (users != 0)
        return;
    uint64_t expected = closedState;
    uint32_t generation = generationOf(closedState);
    // Several releasing threads may each find the sum at zero; the exchange lets one of them go on
    // to delete the object.
    if (!slot.state.compare_exchange_strong(expected, stateOf(generation, kDestroying)))
        return;
    // The object is deleted before allocationLock is taken, so its destructor may insert or close
    // other handles without deadlock.
    delete slot.object.exchange(nullptr);
    liveObjects.fetch_sub(1);
    std::lock_guard<std::mutex> hold(allocationLock);
    // The generation stays in the free state so that the next insertObject() can continue from it.
    // The state is stored before the index is pushed, both under the lock, so a slot taken from
    // the stack is already free.
    slot.state.store(stateOf(generation, kFree));
    if (generation < kMaxGeneration)
        freeSlots[freeSlotCount++] = slot.index; // else the slot is retired
}

// The count drops before the state is read. If the handle was closed meanwhile, this release sees
// that and checks whether it was the last one.
void releaseCounter(HandleSlot &slot, std::atomic<int32_t> &counter) {
    counter.fetch_sub(1);
    uint64_t state = slot.state.load();
    if (phaseOf(state) == kClosed)
        destroyIfUnused(slot, state);
}

bool decode(qelva::os::HANDLE handle, uint32_t &index, uint32_t &generation) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // The range check comes before the cast below, which would otherwise cut a large 64-bit value
    // down to a generation that might match.
    if ((value & 3) != 0 || (value >> kGenerationShift) > kMaxGeneration)
        return false;
    index = static_cast<uint32_t>((value >> 2) & (kSlotCount - 1));
    generation = static_cast<uint32_t>(value >> kGenerationShift);
    // Live slots start at generation 1, so a null handle, which decodes to generation 0, is
    // refused here.
    return generation != 0;
}

// Slot 1 in generation 1 becomes 0x10000 + 4 = 0x10004, which decode() splits back into the same
// pair.
qelva::os::HANDLE encode(uint32_t index, uint32_t generation) {
    return reinterpret_cast<qelva::os::HANDLE>(
        (static_cast<uintptr_t>(generation) << kGenerationShift) |
        (static_cast<uintptr_t>(index) << 2));
}

// A counted reference to the slot's object while the slot holds `expected`.
ObjectRef referenceSlot(qelva::os::HANDLE handle, uint64_t &liveState) {
    uint32_t index = 0;
    uint32_t generation = 0;
    if (!decode(handle, index, generation))
        return {};
    HandleSlot *slot = slotAt(index);
    if (slot == nullptr)
        return {};
    std::atomic<int32_t> &counter = counterOfThisThread(*slot);
    // Count first, then check the state. In the other order the handle could be closed and the
    // object deleted between the check and the count.
    counter.fetch_add(1);
    liveState = stateOf(generation, kLive);
    if (slot->state.load() != liveState) {
        // This must be a full release, not a bare decrement: the brief count may have kept the
        // real last user from destroying the object.
        releaseCounter(*slot, counter);
        return {};
    }
    return ObjectRef(slot, &counter, slot->object.load());
}

} // namespace

// Drops the reference held so far, then takes over the other's count without touching the counter.
// The move constructor relies on this too, starting from null members.
ObjectRef &ObjectRef::operator=(ObjectRef &&other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        counter_ = other.counter_;
        object_ = other.object_;
        other.slot_ = nullptr;
        other.counter_ = nullptr;
        other.object_ = nullptr;
    }
    return *this;
}

void ObjectRef::release() {
    if (slot_ == nullptr)
        return;
    // The members are cleared before the count is given back, so a second release() does nothing.
    HandleSlot *slot = slot_;
    std::atomic<int32_t> *counter = counter_;
    slot_ = nullptr;
    counter_ = nullptr;
    object_ = nullptr;
    releaseCounter(*slot, *counter);
}

// Needs no check of the slot's state, as the count already held keeps the object alive; it works
// even after the handle was closed. The copy uses the same counter, so each release lowers the
// counter that was raised for it.
ObjectRef ObjectRef::duplicate() const {
    if (slot_ == nullptr)
        return {};
    counter_->fetch_add(1);
    return ObjectRef(slot_, counter_, object_);
}

qelva::os::HANDLE insertObject(std::unique_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> hold(allocationLock);
    HandleSlot *slot = takeSlot();
    if (slot == nullptr) {
        qelva::os::SetLastError(qelva::os::ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    uint32_t generation = generationOf(slot->state.load()) + 1;
    // The object must be in place before the state turns live, since a lookup reads the object as
    // soon as it sees the live state.
    slot->object.store(object.release());
    liveObjects.fetch_add(1);
    slot->state.store(stateOf(generation, kLive));
    return encode(slot->index, generation);
}

ObjectRef referenceObject(qelva::os::HANDLE handle, ObjectType type) {
    uint64_t liveState = 0;
    ObjectRef ref = referenceSlot(handle, liveState);
    // On a wrong type the reference just taken is given back when ref goes out of scope.
    if (!ref || ref.get()->type() != type) {
        qelva::os::SetLastError(qelva::os::ERROR_INVALID_HANDLE);
        return {};
    }
    return ref;
}

bool closeObject(qelva::os::HANDLE handle) {
    uint64_t liveState = 0;
    ObjectRef ref = referenceSlot(handle, liveState);
    if (!ref) {
        qelva::os::SetLastError(qelva::os::ERROR_INVALID_HANDLE);
        return false;
    }
    HandleSlot *slot = slotAt(
        static_cast<uint32_t>((reinterpret_cast<uintptr_t>(handle) >> 2) & (kSlotCount - 1)));
    uint64_t expected = liveState;
    // Adds one to the state, turning live into closed: 21 becomes 22 for generation 5. Of several
    // threads closing the same handle, one wins the exchange and runs onHandleClosed().
    if (!slot->state.compare_exchange_strong(expected, liveState - kLive + kClosed)) {
        qelva::os::SetLastError(qelva::os::ERROR_INVALID_HANDLE);
        return false; // another thread closed it first
    }
    // The reference still held keeps the object alive during this call, even when no one else uses
    // it.
    ref.get()->onHandleClosed();
    return true; // the reference goes now; the last user destroys the object
}

long liveKernelObjects() {
    return liveObjects.load();
}

} // namespace qelva::emu

namespace qelva::os {

BOOL CloseHandle(HANDLE object) {
    // An injected failure returns before the table is touched, so the handle stays open and must
    // still be closed.
    if (qelva::emu::injectedFailure(qelva::emu::Call::CloseHandle))
        return FALSE;
    return qelva::emu::closeObject(object) ? TRUE : FALSE;
}

} // namespace qelva::os
