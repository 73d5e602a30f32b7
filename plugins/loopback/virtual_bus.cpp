#include "virtual_bus.h"

#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

namespace {

constexpr uint32_t NET_COUNT = 256;
constexpr uint32_t SLOTS_PER_CHUNK = 64;

// A net's member slots come in chunks that are never freed, so that a sender
// may read them while a handle joins or leaves; a null slot is free.
struct SlotChunk {
    std::atomic<Port *> slot[SLOTS_PER_CHUNK] = {};
    std::atomic<SlotChunk *> next{nullptr};
};

struct Net {
    std::mutex lock; // joining and leaving; taken before any port's lock
    SlotChunk first;
    std::atomic<uint32_t> slotsUsed{0}; // slots below this may hold a member
    std::atomic<bool> stamped{false};   // frames carry the time they were sent
};

struct PortPool {
    std::mutex lock;
    std::deque<Port> ports; // a deque never moves what it holds
    std::vector<Port *> free;
};

Net nets[NET_COUNT];
PortPool pool;

Port &takeFreePort() {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (!pool.free.empty()) {
        Port *port = pool.free.back();
        pool.free.pop_back();
        return *port;
    }
    return pool.ports.emplace_back();
}

void returnFreePort(Port &port) {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.free.push_back(&port);
}

std::atomic<Port *> &slotAt(Net &net, uint32_t index) {
    SlotChunk *chunk = &net.first;
    for (uint32_t skip = index / SLOTS_PER_CHUNK; skip > 0; --skip)
        chunk = chunk->next.load(std::memory_order_acquire);
    return chunk->slot[index % SLOTS_PER_CHUNK];
}

// The first free slot of the net, adding a chunk when all are taken; the
// net's lock is held. Throws std::bad_alloc.
uint32_t freeSlot(Net &net) {
    uint32_t used = net.slotsUsed.load(std::memory_order_relaxed);
    SlotChunk *chunk = &net.first;
    for (uint32_t index = 0; index < used; ++index) {
        if (index > 0 && index % SLOTS_PER_CHUNK == 0)
            chunk = chunk->next.load(std::memory_order_relaxed);
        if (chunk->slot[index % SLOTS_PER_CHUNK].load(std::memory_order_relaxed) == nullptr)
            return index;
    }
    if (used > 0 && used % SLOTS_PER_CHUNK == 0) {
        SlotChunk *added = new SlotChunk;
        chunk->next.store(added, std::memory_order_release);
    }
    return used;
}

// Queues what the port admits of the frames; the port's lock is taken here.
// The waiting readers are woken after the lock is given back, so that they
// do not wake only to wait for it.
// Returns false, having done nothing, when `tryOnly` is set and another
// thread holds the port's lock.
bool deliverTo(Port &port, uint32_t net, uint32_t slot, const BusFrame *frames, uint32_t count,
               bool tryOnly) {
    bool wake = false;
    {
        std::unique_lock<std::mutex> hold(port.lock, std::defer_lock);
        if (!tryOnly)
            hold.lock();
        else if (!hold.try_lock())
            return false;
        if (port.owner == nullptr || port.net != net || port.slot != slot)
            return true; // left the net (or joined again elsewhere) after the slot was read
        bool changed = false;
        for (uint32_t index = 0; index < count; ++index) {
            if (!port.filter.admits(filterKey(frames[index].id)))
                continue;
            port.queue.push(frames[index]);
            changed = true; // a drop wakes the reader too: it reports the loss
        }
        if (changed)
            port.arrivals.fetch_add(1, std::memory_order_release);
        wake = changed && port.waiters > 0;
    }
    if (wake)
        port.changed.notify_all();
    return true;
}

} // namespace

Port &openPort(const HandleBlock *block, uint32_t net, uint32_t txQueueSize, uint32_t rxQueueSize,
               uint32_t rxTimeout) {
    Port &port = takeFreePort();
    try {
        Net &joined = nets[net];
        std::lock_guard<std::mutex> holdNet(joined.lock);
        uint32_t slot = freeSlot(joined);
        std::lock_guard<std::mutex> hold(port.lock);
        port.queue.reset(rxQueueSize);
        port.filter.clear();
        filterChanged(port);
        port.net = net;
        port.slot = slot;
        port.txQueueSize = txQueueSize;
        port.rxTimeout = rxTimeout;
        port.baudrate = NO_BAUDRATE;
        port.baudrateX = QelvaBaudrateX{};
        port.owner = block;
        slotAt(joined, slot).store(&port, std::memory_order_release);
        if (slot == joined.slotsUsed.load(std::memory_order_relaxed))
            joined.slotsUsed.store(slot + 1, std::memory_order_release);
    } catch (...) {
        returnFreePort(port);
        throw;
    }
    return port;
}

bool closePort(Port &port, const HandleBlock *block) {
    uint32_t net = 0;
    {
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return false;
        net = port.net;
    }
    std::lock_guard<std::mutex> holdNet(nets[net].lock);
    std::lock_guard<std::mutex> hold(port.lock);
    if (port.owner != block)
        return false; // closed by another thread meanwhile
    slotAt(nets[net], port.slot).store(nullptr, std::memory_order_release);
    port.owner = nullptr;
    port.queue.release();
    port.filter.clear();
    filterChanged(port);
    port.changed.notify_all();
    returnFreePort(port);
    return true;
}

void filterChanged(Port &port) {
    port.hearsNothing.store(port.filter.empty(), std::memory_order_release);
}

void deliver(uint32_t net, const Port &sender, BusFrame *frames, uint32_t count) {
    Net &bus = nets[net];
    if (bus.stamped.load(std::memory_order_acquire)) {
        uint64_t now = nowMicroseconds();
        for (uint32_t index = 0; index < count; ++index) {
            frames[index].timestamp = now;
            frames[index].stamped = true;
        }
    }
    // Ports busy with another sender or their reader are served after the
    // others, so that senders on one net do not queue behind each other.
    constexpr uint32_t LATER_MAX = 64;
    std::pair<Port *, uint32_t> later[LATER_MAX];
    uint32_t laterCount = 0;
    uint32_t used = bus.slotsUsed.load(std::memory_order_acquire);
    SlotChunk *chunk = &bus.first;
    for (uint32_t slot = 0; slot < used; ++slot) {
        if (slot > 0 && slot % SLOTS_PER_CHUNK == 0)
            chunk = chunk->next.load(std::memory_order_acquire);
        Port *member = chunk->slot[slot % SLOTS_PER_CHUNK].load(std::memory_order_acquire);
        if (member == nullptr || member == &sender ||
            member->hearsNothing.load(std::memory_order_acquire))
            continue;
        bool tryOnly = laterCount < LATER_MAX;
        if (!deliverTo(*member, net, slot, frames, count, tryOnly))
            later[laterCount++] = {member, slot};
    }
    // Then each busy port is tried in turn until all are served; only a port
    // that stays busy for a while is waited for.
    constexpr int TRIES_BEFORE_WAITING = 16;
    for (int round = 0; laterCount > 0; ++round) {
        bool tryOnly = round < TRIES_BEFORE_WAITING;
        uint32_t kept = 0;
        for (uint32_t index = 0; index < laterCount; ++index) {
            auto [member, slot] = later[index];
            if (!deliverTo(*member, net, slot, frames, count, tryOnly))
                later[kept++] = later[index];
        }
        laterCount = kept;
        if (laterCount > 0)
            std::this_thread::yield();
    }
}

void wantTimestamps(uint32_t net) {
    if (!nets[net].stamped.load(std::memory_order_relaxed))
        nets[net].stamped.store(true, std::memory_order_release);
}

} // namespace loopback
