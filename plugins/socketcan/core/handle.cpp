/*
 * Fills a handle's ring from its socket and keeps the handle's filter in step with the kernel's.
 * fillRing() reads batches, turns error frames into events and stores what the filter admits,
 * noting lost frames in lossPending. changeFilter() edits the filter and installs it in the
 * socket. The two meet in filterLock and filterExact, which tells fillRing() whether data frames
 * still need a check of their own.
 */
#include "handle.h"

#include <algorithm>
#include <climits>
#include <linux/can/error.h>

namespace qelva::socketcan {

namespace {

// The ring's next free place (the caller then counts it in).
BusFrame &nextFree(Handle &handle) {
    // One subtraction is enough while ringHead lies inside the ring and ringCount is no more than
    // its size: with 8 places, head 6 and count 3 give 9, so place 1. The ring must not be full,
    // or this is the oldest entry.
    size_t at = handle.ringHead + handle.ringCount;
    if (at >= handle.ring.size())
        at -= handle.ring.size();
    return handle.ring[at];
}

void push(Handle &handle, const BusFrame &frame) {
    nextFree(handle) = frame;
    ++handle.ringCount;
}

// Reads handle.filter, so changeFilter() calls it with filterLock held. The two flags change only
// after the socket has accepted the set.
QelvaResult installFilter(Handle &handle) {
    KernelFilterSet set = kernelFiltersOf(handle.filter);
    if (handle.socket.setFilters(set) != 0)
        return QELVA_INSUFFICIENT_RESOURCES;
    handle.filterExact.store(set.exact);
    handle.filterEmpty.store(handle.filter.empty());
    return QELVA_SUCCESS;
}

} // namespace

// Never destroyed: late calls may still reach a record.
qelva::kit::RecordPool<Handle> &handles = *new qelva::kit::RecordPool<Handle>;

int64_t deadlineAfter(uint32_t timeoutMs) {
    if (timeoutMs == WAIT_FOREVER)
        return INT64_MAX;
    // Widened before multiplying: 5000 ms are 5000000000 ns, too many for 32 bits.
    return monotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
}

QelvaResult changeFilter(Handle &handle, bool remove, uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> hold(handle.filterLock);
    qelva::kit::IdFilter before = handle.filter;
    if (remove)
        handle.filter.remove(first, last);
    else
        handle.filter.add(first, last);
    QelvaResult result = installFilter(handle);
    // When the socket refuses the new set, the earlier filter is put back and installed again, so
    // a failed change leaves the handle's filter as it was.
    if (result != QELVA_SUCCESS) {
        handle.filter = before;
        installFilter(handle);
    }
    return result;
}

bool fillRing(Handle &handle) {
    size_t capacity = handle.ring.size();
    bool exact = handle.filterExact.load(std::memory_order_relaxed);
    // Room for the events of a whole batch of error frames.
    while (capacity - handle.ringCount >= SOCKET_BATCH * MAX_EVENTS_PER_ERROR_FRAME) {
        int got = handle.socket.receive(handle.batch.data(), SOCKET_BATCH);
        if (got < 0)
            return false;
        if (got == 0) {
            // Drained: drops after the last frame queued are told here,
            // since no later frame carries them.
            uint32_t drops = handle.socket.drops();
            if (drops != handle.kernelDrops) {
                handle.kernelDrops = drops;
                handle.lossPending = true;
            }
            break;
        }
        for (int i = 0; i < got; ++i) {
            const ReceivedFrame &received = handle.batch[static_cast<size_t>(i)];
            // Compared for difference, not size, so a counter that wraps still shows a loss.
            if (received.hasDrops && received.drops != handle.kernelDrops) {
                handle.kernelDrops = received.drops;
                handle.lossPending = true;
            }
            if ((received.frame.can_id & CAN_ERR_FLAG) != 0) {
                BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
                size_t n = eventsOfErrorFrame(reinterpret_cast<const can_frame &>(received.frame),
                                              received.timeUs, handle.view, events);
                // Events are checked even when the kernel's filter is exact, because the kernel
                // picks error frames by class and not by event identifier.
                std::lock_guard<std::mutex> hold(handle.filterLock);
                for (size_t e = 0; e < n; ++e)
                    if (handle.filter.admits(qelva::kit::filterKey(events[e].id)))
                        push(handle, events[e]);
                continue;
            }
            // Built directly in the free place and counted in only once admitted; a refused frame
            // is simply overwritten by the next.
            BusFrame &frame = nextFree(handle);
            busFrameOf(received.frame, received.size, received.timeUs, received.own, frame);
            if (!exact) {
                std::lock_guard<std::mutex> hold(handle.filterLock);
                if (!handle.filter.admits(qelva::kit::filterKey(frame.id)))
                    continue;
            }
            ++handle.ringCount;
        }
        // A short batch means the queue was empty at that moment, which saves another read.
        if (got < static_cast<int>(SOCKET_BATCH))
            break;
    }
    return true;
}

} // namespace qelva::socketcan
