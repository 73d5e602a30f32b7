// The loopback plug-in: an in-process bus per net. A frame sent on one
// handle is queued on every other handle of the net whose filter admits it.
// Everything a plug-in shares (the slot table and its checks, publication,
// commands, record conversions, pool, receive queue, filter) is the kit's;
// this file is the bus.
//
// A port is what a handle's extension leads to. Ports come from the kit's
// pool and are never freed: every operation checks under the port's lock
// that the port still belongs to its handle block.
//
// Sending takes no lock of the net: a net's members sit in slots that
// senders read without locking (slots are never freed either), and a sender
// locks only each receiving port in turn, once per batch of frames, and
// wakes it only when a reader waits on it. Joining and leaving a net take the
// net's lock, which only they use.
#include "loopback_entry.h"

#include "commands.h"
#include "publish.h"
#include "receive_queue.h"
#include "record_pool.h"
#include "slot_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace qelva::loopback {

using namespace qelva::kit;

namespace {

constexpr uint16_t LOOPBACK_VERSION = 0x1000; // 1.0.0, in the library's version layout
constexpr uint32_t MAX_QUEUE_SIZE = 65536;
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
constexpr uint32_t SLOTS_PER_CHUNK = 64;
// Frames sent at once by one port: stamped with the time of sending only when
// a port of the net has read a record that carries a timestamp.
constexpr uint32_t SEND_BATCH = 32;
// The timestamp of a frame sent while no port asked for one (the clock
// never reaches it).
constexpr uint64_t NOT_STAMPED = ~uint64_t{0};
// A reader watches for a delivery this long, yielding between looks, before
// it sleeps: a busy bus then costs no wake-up at all.
constexpr auto WATCH_TIME = std::chrono::microseconds(50);

struct Port {
    ExtensionRecord<Port> extension{PLUGIN_MAGIC, this};
    std::mutex lock;
    std::condition_variable changed;    // a frame arrived, a loss happened, or the port closed
    const HandleBlock *owner = nullptr; // the block served; null while the port is free
    uint32_t net = 0;
    uint32_t slot = 0;    // the port's slot among its net's members
    uint32_t waiters = 0; // readers waiting on `changed`
    uint32_t rxTimeout = 0;
    ReceiveQueue queue;
    IdFilter filter;
    KeptBaudrates rates; // kept for canGetBaudrate: the bus has no bit rate
    // The filter admits nothing: senders pass the port by without locking it.
    std::atomic<bool> hearsNothing{true};
    // Counts deliveries, so that a reader about to wait can first watch for
    // one without the lock.
    std::atomic<uint32_t> arrivals{0};

    void filterChanged() { hearsNothing.store(filter.empty(), std::memory_order_release); }
    bool frameOrNews(const HandleBlock *block) const {
        return owner != block || !queue.empty() || queue.lossPending();
    }
};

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

Net nets[NET_COUNT];
RecordPool<Port> ports;

// ---- joining and leaving ------------------------------------------------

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
    for (uint32_t index = 0; index < used; ++index)
        if (slotAt(net, index).load(std::memory_order_relaxed) == nullptr)
            return index;
    if (used > 0 && used % SLOTS_PER_CHUNK == 0) {
        SlotChunk *last = &net.first;
        while (SlotChunk *next = last->next.load(std::memory_order_relaxed))
            last = next;
        last->next.store(new SlotChunk, std::memory_order_release);
    }
    return used;
}

// Takes a port for the block and joins it to the net. Throws std::bad_alloc.
Port &openPort(const HandleBlock *block, uint32_t net, uint32_t rxQueueSize, uint32_t rxTimeout) {
    Port &port = ports.take();
    try {
        Net &joined = nets[net];
        std::lock_guard<std::mutex> holdNet(joined.lock);
        uint32_t slot = freeSlot(joined);
        std::lock_guard<std::mutex> hold(port.lock);
        port.queue.reset(rxQueueSize);
        port.filter.clear();
        port.filterChanged();
        port.net = net;
        port.slot = slot;
        port.rxTimeout = rxTimeout;
        port.rates = KeptBaudrates{};
        port.owner = block;
        slotAt(joined, slot).store(&port, std::memory_order_release);
        if (slot == joined.slotsUsed.load(std::memory_order_relaxed))
            joined.slotsUsed.store(slot + 1, std::memory_order_release);
    } catch (...) {
        ports.giveBack(port);
        throw;
    }
    return port;
}

// ---- delivery ----------------------------------------------------------

// Queues what the port admits of the frames; the waiting readers are woken
// after the lock is given back. False, having done nothing, when `tryOnly`
// is set and another thread holds the port's lock.
bool deliverTo(Port &port, uint32_t net, uint32_t slot, const Frame *frames, uint32_t count,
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

// Queues the frames on every other port of the net. Ports busy with another
// sender or their reader are served after the others, so that senders on one
// net do not queue behind each other; only a port that stays busy for a
// while is waited for.
void deliver(uint32_t net, const Port &sender, Frame *frames, uint32_t count) {
    Net &bus = nets[net];
    uint64_t stamp = bus.stamped.load(std::memory_order_acquire) ? nowMicroseconds() : NOT_STAMPED;
    for (uint32_t index = 0; index < count; ++index)
        frames[index].timestamp = stamp;
    constexpr uint32_t LATER_MAX = 64;
    constexpr int TRIES_BEFORE_WAITING = 16;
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
    for (int round = 0; laterCount > 0; ++round) {
        uint32_t kept = 0;
        for (uint32_t index = 0; index < laterCount; ++index) {
            auto [member, slot] = later[index];
            if (!deliverTo(*member, net, slot, frames, count, round < TRIES_BEFORE_WAITING))
                later[kept++] = later[index];
        }
        laterCount = kept;
        if (laterCount > 0)
            std::this_thread::yield();
    }
}

// ---- receiving ---------------------------------------------------------

// Waits for a frame, a loss, the port's close or the receive timeout. Senders
// wake the port only while it counts a waiter.
void waitForFrame(Port &port, std::unique_lock<std::mutex> &held, const HandleBlock *block) {
    auto ready = [&] { return port.frameOrNews(block); };
    if (port.rxTimeout == 0)
        return; // a read that does not wait
    uint32_t seen = port.arrivals.load(std::memory_order_acquire);
    held.unlock();
    auto until = std::chrono::steady_clock::now() + WATCH_TIME;
    while (port.arrivals.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    held.lock();
    if (ready())
        return;
    ++port.waiters;
    if (port.rxTimeout == WAIT_FOREVER)
        port.changed.wait(held, ready);
    else
        port.changed.wait_for(held, std::chrono::milliseconds(port.rxTimeout), ready);
    --port.waiters;
}

// Copies the frame into the record; a frame sent before any port of its net
// asked for timestamps is stamped with the time it is taken.
template <typename Record>
void storeReceived(const Frame &frame, Record &record, uint64_t &takenAt) {
    if (!CARRIES_TIMESTAMP<Record> || frame.timestamp != NOT_STAMPED) {
        storeFrame(frame, record);
        return;
    }
    if (takenAt == 0)
        takenAt = nowMicroseconds();
    Frame stamped = frame;
    stamped.timestamp = takenAt;
    storeFrame(stamped, record);
}

// ---- the bus behind the kit's slot table -------------------------------

// The port's net, read under its lock; false when the port no longer serves the block.
bool netOfOpenPort(Port &port, const HandleBlock *block, uint32_t &net) {
    std::lock_guard<std::mutex> hold(port.lock);
    net = port.net;
    return port.owner == block;
}

struct InProcessBus {
    static QelvaResult close(HandleBlock *block) {
        Port &port = ownerOf<Port>(block);
        uint32_t net = 0;
        if (!netOfOpenPort(port, block, net))
            return QELVA_INVALID_HANDLE;
        std::lock_guard<std::mutex> holdNet(nets[net].lock);
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return QELVA_INVALID_HANDLE; // closed by another thread meanwhile
        slotAt(nets[net], port.slot).store(nullptr, std::memory_order_release);
        port.owner = nullptr;
        port.queue.release();
        port.filter.clear();
        port.filterChanged();
        port.changed.notify_all();
        ports.giveBack(port);
        return QELVA_SUCCESS;
    }

    template <typename Record>
    static QelvaResult send(HandleBlock *block, const Record *records, int32_t *count) {
        Port &port = ownerOf<Port>(block);
        uint32_t net = 0;
        if (!netOfOpenPort(port, block, net))
            return QELVA_INVALID_HANDLE;
        Frame frames[SEND_BATCH];
        for (int32_t done = 0; done < *count;) {
            uint32_t batch = static_cast<uint32_t>(std::min<int32_t>(*count - done, SEND_BATCH));
            for (uint32_t index = 0; index < batch; ++index)
                loadFrame(records[done + static_cast<int32_t>(index)], frames[index]);
            deliver(net, port, frames, batch);
            done += static_cast<int32_t>(batch);
        }
        return QELVA_SUCCESS; // the bus takes every frame at once: the count stays as it was
    }

    template <typename Record>
    static QelvaResult receive(HandleBlock *block, Record *records, int32_t *count, bool wait) {
        int32_t wanted = *count;
        *count = 0;
        Port &port = ownerOf<Port>(block);
        std::unique_lock<std::mutex> held(port.lock);
        if (port.owner != block)
            return QELVA_INVALID_HANDLE;
        if (wanted == 0)
            return QELVA_SUCCESS;
        if (CARRIES_TIMESTAMP<Record> && !nets[port.net].stamped.load(std::memory_order_relaxed))
            nets[port.net].stamped.store(true, std::memory_order_release);
        if (wait && port.queue.empty() && !port.queue.lossPending() && !port.filter.empty())
            waitForFrame(port, held, block);
        if (port.owner != block)
            return QELVA_HANDLE_FORCED_CLOSE; // closed while this call waited
        if (port.queue.takeLossReport())
            return QELVA_MESSAGE_LOST;
        if (port.queue.empty()) {
            if (port.filter.empty())
                return QELVA_NO_ID_ENABLED;
            return wait ? QELVA_RX_TIMEOUT : QELVA_SUCCESS;
        }
        int32_t taken = 0;
        uint64_t takenAt = 0;
        for (; taken < wanted && !port.queue.empty(); ++taken) {
            storeReceived(port.queue.front(), records[taken], takenAt);
            port.queue.pop();
        }
        *count = taken;
        return QELVA_SUCCESS;
    }

    // Its own version, the frames waiting in its receive queue (replyWordA,
    // at most 0xFFFF) and the frames it dropped (replyComposite).
    static QelvaResult status(HandleBlock *block, StatusRecord *status) {
        Port &port = ownerOf<Port>(block);
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return QELVA_INVALID_HANDLE;
        *status = StatusRecord{};
        status->driverVersion = LOOPBACK_VERSION;
        status->replyWordA = static_cast<uint16_t>(std::min<size_t>(port.queue.size(), 0xFFFF));
        status->replyComposite =
            static_cast<uint32_t>(std::min<uint64_t>(port.queue.dropped(), 0xFFFFFFFFu));
        return QELVA_SUCCESS;
    }

    static QelvaResult command(HandleBlock *block, uint32_t command, void *argument) {
        Port &port = ownerOf<Port>(block);
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return QELVA_INVALID_HANDLE;
        QelvaResult result = QELVA_INSUFFICIENT_RESOURCES;
        try {
            result = runStandardCommand(command, argument, port.filter, port.rates);
        } catch (const std::bad_alloc &) {
        }
        port.filterChanged();
        return result;
    }
};

constexpr BackendOps LOOPBACK_OPS = backendOps<InProcessBus>();

} // namespace

} // namespace qelva::loopback

extern "C" QelvaResult QELVA_CDECL loopbackEntry(uint32_t net, uint32_t, uint32_t txQueueSize,
                                                 uint32_t rxQueueSize, uint32_t, uint32_t rxTimeout,
                                                 HandleBlock *block) {
    using namespace qelva::loopback;
    if (!validOpen(net, txQueueSize, rxQueueSize, block, MAX_QUEUE_SIZE))
        return QELVA_INVALID_PARAMETER;
    try {
        Port &port = openPort(block, net, rxQueueSize, rxTimeout);
        publish(block, &port.extension, &LOOPBACK_OPS);
        return QELVA_SUCCESS;
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}
