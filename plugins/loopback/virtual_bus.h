// The in-process virtual bus: per net, the ports of its open handles. A
// frame sent on one port is queued on every other port of the net whose
// filter admits it.
//
// A port is what a handle's pluginExtension points at (through its
// extension record). Ports are never freed, only reused: the library may
// still call an operation of a handle after its close has returned (a call
// that pinned the handle just before), and such a call must find memory it
// can lock. Every operation checks under the port's lock that the port still
// belongs to its handle block; a port reused for another block does not.
//
// Sending takes no lock of the net: a net's members sit in slots that
// senders read without locking (slots are never freed either), and a sender
// locks only each receiving port in turn, once per batch of frames, and
// wakes it only when a reader waits on it. Joining and leaving a net take the
// net's lock, which only they use.
#pragma once

#include "id_filter.h"
#include "qelva.h"
#include "receive_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace loopback {

using qelva_plugins::filterKey;
using qelva_plugins::IdFilter;
using qelva_plugins::lastKeyOfSpace;

struct Port;

// The record behind pluginExtension: PLUGIN_MAGIC first, as the library checks.
struct ExtensionRecord {
    uint32_t magic;
    Port *port;
};

struct Port {
    ExtensionRecord extension{PLUGIN_MAGIC, this};
    std::mutex lock;
    std::condition_variable changed;    // a frame arrived, a loss happened, or the port closed
    const HandleBlock *owner = nullptr; // the block served; null while the port is free
    uint32_t net = 0;
    uint32_t slot = 0;    // the port's slot among its net's members
    uint32_t waiters = 0; // readers waiting on `changed`
    uint32_t txQueueSize = 0;
    uint32_t rxTimeout = 0;
    ReceiveQueue queue;
    IdFilter filter;
    uint32_t baudrate = NO_BAUDRATE;
    QelvaBaudrateX baudrateX{};
    // The filter admits nothing: senders pass the port by without locking it.
    // Written under the lock whenever the filter changes.
    std::atomic<bool> hearsNothing{true};
    // Counts deliveries, so that a reader about to wait can first watch for
    // one without the lock.
    std::atomic<uint32_t> arrivals{0};
};

// Takes a free port (or makes one) for the block, on the net, and joins it
// to the net. Throws std::bad_alloc when memory runs out.
Port &openPort(const HandleBlock *block, uint32_t net, uint32_t txQueueSize, uint32_t rxQueueSize,
               uint32_t rxTimeout);

// Leaves the net, wakes the port's waiting readers and frees the port for
// reuse; false when the port no longer belongs to the block.
bool closePort(Port &port, const HandleBlock *block);

// Sets hearsNothing from the filter; the port's lock is held.
void filterChanged(Port &port);

// Frames sent at once by one port: stamped with the time of sending only when
// a port of the net has read a record that carries a timestamp.
constexpr uint32_t SEND_BATCH = 32;

// Queues the frames (at most SEND_BATCH) on every other port of the net
// whose filter admits them.
void deliver(uint32_t net, const Port &sender, BusFrame *frames, uint32_t count);

// Marks the net's frames as wanted with timestamps from now on (a port read a
// timestamped record format).
void wantTimestamps(uint32_t net);

} // namespace loopback
