#include "handles.h"

#include "overlapped.h"
#include "platform.h"

#include <deque>
#include <new>
#include <vector>

namespace qelva::virtual_bus {

namespace {

constexpr uint32_t NET_COUNT = 256;

std::mutex netsLock;
std::atomic<NetSlot *> nets[NET_COUNT];
NetSlot *released[NET_COUNT]; // under netsLock: records of nets no longer mapped

struct HandlePool {
    std::mutex lock;
    std::deque<Handle> handles; // a deque never moves what it holds
    std::vector<Handle *> free;
};
HandlePool pool;

} // namespace

QelvaResult takeNetSlot(uint32_t net, NetSlot *&slot) {
    std::lock_guard<std::mutex> hold(netsLock);
    slot = nets[net].load(std::memory_order_relaxed);
    if (slot == nullptr) {
        Segment *segment = nullptr;
        NetTransport *transport = nullptr;
        if (QelvaResult mapped = mapNet(net, segment, transport))
            return mapped;
        // A record released earlier is made anew where it was (a stale
        // handle record may still point at it), so that records never pile up.
        if (NetSlot *old = released[net]) {
            old->~NetSlot();
            slot = new (old) NetSlot(net, *segment, *transport);
        } else {
            slot = new NetSlot(net, *segment, *transport);
        }
        released[net] = nullptr;
        nets[net].store(slot, std::memory_order_release);
    }
    slot->handles += 1;
    return QELVA_SUCCESS;
}

void giveBackNetSlot(NetSlot &slot) {
    std::lock_guard<std::mutex> hold(netsLock);
    if (--slot.handles != 0)
        return;
    nets[slot.number].store(nullptr, std::memory_order_release);
    released[slot.number] = &slot;
    stopOverlappedService(slot);
    unmapNet(&slot.segment, &slot.transport);
}

Handle &takeFreeHandle() {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (!pool.free.empty()) {
        Handle *handle = pool.free.back();
        pool.free.pop_back();
        return *handle;
    }
    pool.free.reserve(pool.handles.size() + 1); // returning it later never allocates
    return pool.handles.emplace_back();
}

void returnFreeHandle(Handle &handle) {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.free.push_back(&handle);
}

int64_t deadlineAfter(NetTransport &transport, uint32_t timeoutMs) {
    if (timeoutMs == WAIT_FOREVER)
        return NEVER;
    return transport.nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
}

} // namespace qelva::virtual_bus
