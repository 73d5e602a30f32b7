#include "handles.h"

#include "platform.h"
#include "slot_table.h"

#include <new>

namespace qelva::virtual_bus {

namespace {

std::mutex netsLock;
std::atomic<NetSlot *> nets[qelva::kit::NET_COUNT];
NetSlot *released[qelva::kit::NET_COUNT]; // under netsLock: records of nets no longer mapped

} // namespace

qelva::kit::RecordPool<Handle> handles;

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
    unmapNet(&slot.segment, &slot.transport);
}

int64_t deadlineAfter(NetTransport &transport, uint32_t timeoutMs) {
    if (timeoutMs == WAIT_FOREVER)
        return NEVER;
    return transport.nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
}

} // namespace qelva::virtual_bus
