// The shared segment of one virtual net: every record that processes of the
// machine share, at fixed offsets. Memory of a bus is fixed when the segment
// is created; nothing here holds a pointer.
//
// Who writes what:
//   - everything under the bus lock, except
//   - a port's receive ring: the bus (under the lock) appends at the tail,
//     the owning process takes from the head without the lock;
//   - wait words: changed by whoever wakes, read by whoever waits.
#pragma once

#include "frame.h"
#include "qelva.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qelva::virtual_bus {

constexpr uint32_t SEGMENT_MAGIC = 0x53425651u; // "QVBS" in memory order
constexpr uint32_t LAYOUT_VERSION = 5;
constexpr uint32_t MAX_PORTS = 32;           // handles on one net, all processes together
constexpr uint32_t RX_CAPACITY_MAX = 4096;   // frames in a handle's receive queue
constexpr uint32_t TX_CAPACITY_MAX = 256;    // frames in a handle's transmit queue
constexpr uint32_t DEFAULT_QUEUE_SIZE = 256; // queue size 0 at open
constexpr uint32_t EXTENDED_RANGES_MAX = 64; // ranges of 29-bit identifiers in a filter
constexpr size_t LOCK_AREA_SIZE = 64;        // room for the platform's bus lock

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be address-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be address-free");

// One frame or event as it crosses the bus: the kit's frame, whose wireBits
// hold its bits on the wire with the intermission and whose timestamp is of
// the shared clock, in microseconds.
using WireFrame = qelva::kit::Frame;
static_assert(sizeof(WireFrame) == 80, "WireFrame size");
static_assert(offsetof(WireFrame, wireBits) == 6, "WireFrame.wireBits");
static_assert(offsetof(WireFrame, timestamp) == 8, "WireFrame.timestamp");
static_assert(offsetof(WireFrame, data) == 16, "WireFrame.data");

// A frame in a receive ring: its first bytes (the header and a classic
// frame's 8 data bytes) on half a cache line, so that the lines a receiver
// takes from the bus are few; the rest of its data, when any of it is set,
// in the port's wide slot of the same index.
constexpr size_t RX_HEAD_BYTES = offsetof(WireFrame, data) + qelva::kit::CLASSIC_DATA_BYTES;
constexpr size_t RX_WIDE_BYTES = sizeof(WireFrame) - RX_HEAD_BYTES;
struct RxSlot {
    uint8_t head[RX_HEAD_BYTES]; // the frame's bytes from its start
    uint32_t wide;               // 0: the frame's remaining bytes are zero; else in the wide slot
    uint32_t reserved;
};
static_assert(RX_HEAD_BYTES == 24 && RX_WIDE_BYTES == 56, "RxSlot split");
static_assert(sizeof(RxSlot) == 32, "RxSlot size");
static_assert(offsetof(RxSlot, wide) == 24, "RxSlot.wide");
struct RxWideSlot {
    uint8_t bytes[RX_WIDE_BYTES]; // the frame's bytes from RX_HEAD_BYTES on
};
static_assert(sizeof(RxWideSlot) == 56, "RxWideSlot size");

// A frame waiting in a transmit queue.
struct TxSlot {
    WireFrame frame;    // stamped with its send time when queued
    int64_t enqueuedNs; // shared clock, when the frame joined the queue
    uint32_t serial;    // the port's running number of queued frames
    uint32_t reserved;
};
static_assert(sizeof(TxSlot) == 96, "TxSlot size");

// A word to wait on across processes: value changes on every wake, waiters
// counts those about to wait, so that a waker with nobody waiting makes no call.
// A port's receive word changes for new frames only while its reader waits:
// a reader looks at its ring too.
struct WaitWord {
    std::atomic<uint32_t> value;
    std::atomic<uint32_t> waiters;
};
static_assert(sizeof(WaitWord) == 8, "WaitWord size");

// A port's identifier filter: bitmaps for the 11-bit and event spaces,
// sorted disjoint inclusive ranges of 29-bit identifiers (without the flag).
struct SharedFilter {
    uint32_t standard[2048 / 32];
    uint32_t events[256 / 32];
    uint32_t extendedCount;
    uint32_t reserved;
    uint32_t extended[EXTENDED_RANGES_MAX][2];
};
static_assert(sizeof(SharedFilter) == 808, "SharedFilter size");

enum PortState : uint32_t { PORT_FREE = 0, PORT_OPEN = 1 };

// The process that owns a port, as the platform identifies it.
struct OwnerIdentity {
    uint64_t process;      // process id, in its own process namespace
    uint64_t started;      // start time of that process, so that a reused id is told apart
    uint64_t pidNamespace; // which namespace the id is of (0 where the platform has none)
};
static_assert(sizeof(OwnerIdentity) == 24, "OwnerIdentity size");

struct alignas(64) Port {
    // Under the bus lock.
    std::atomic<uint32_t> state;
    uint32_t generation; // changes at every open, so that a stale handle is told apart
    uint32_t mode;       // QELVA_VIRTUAL_MODE_* bits
    uint32_t rxCapacity;
    uint32_t txCapacity;
    uint32_t listenOnlyRate; // LOM_FLAG given with this handle's last bit rate
    OwnerIdentity owner;
    SharedFilter filter;
    uint32_t txHead; // transmit queue: slots [txHead, txTail) modulo txCapacity
    uint32_t txTail;
    uint32_t txSerial; // serial of the next queued frame
    std::atomic<uint32_t>
        overlappedReads; // the owner's overlapped reads waiting: wake activity too
    uint32_t rxHeadSeen; // the receive ring's head as the bus last read it (never ahead of it)

    // Receive ring: the bus appends, the owner takes.
    alignas(64) std::atomic<uint32_t> rxHead;
    alignas(64)
        std::atomic<uint64_t> rxTailSeq; // low 32 bits: tail; high: low bits of the last item's seq
    std::atomic<uint32_t> lossPending;
    std::atomic<uint32_t> dropped;
    WaitWord rxWake; // changes when the port closes or the timing changes, and for frames
                     // or a loss that arrive while its reader waits

    TxSlot tx[TX_CAPACITY_MAX];
    alignas(64) RxSlot rx[RX_CAPACITY_MAX];
    RxWideSlot rxWide[RX_CAPACITY_MAX];
};

// The item being put on the bus: kept in the segment until every receiver
// has it, so that whoever takes the lock after a holder died finishes it.
// A batch at memory speed is one item: the source's first `count`
// transmit slots, from serial txSerial on, with the sequence numbers seq..
constexpr uint32_t ITEM_NONE = 0, ITEM_SINGLE = 1, ITEM_BATCH = 2;
struct CurrentItem {
    uint32_t valid;      // ITEM_*
    uint32_t sourcePort; // MAX_PORTS for an event of the bus itself
    uint32_t txSerial;   // serial of the transmit slot it came from (the first of a batch)
    uint32_t count;      // frames of a batch
    uint64_t seq;
    WireFrame frame;
};
static_assert(sizeof(CurrentItem) == 104, "CurrentItem size");

struct alignas(64) BusState {
    alignas(8) uint8_t lockArea[LOCK_AREA_SIZE]; // the platform's bus lock
    uint32_t bitrate;         // bits per second; 0: none, frames pass at memory speed
    uint32_t baudrateValue;   // as last set with canSetBaudrate
    QelvaBaudrateX baudrateX; // as last set with canSetBaudrateX
    uint32_t controllerState; // CONTROLLER_STATE_*
    uint32_t openMask;        // bit k: port k open
    uint32_t txPendingMask;   // bit k: port k may have frames queued (never clear while it has)
    uint32_t reserved;
    uint64_t seq; // items delivered so far
    uint64_t framesOnBus;
    uint64_t bitsOnBus;   // bits of the frames whose transmission ended
    uint64_t txDiscarded; // frames of dead senders' queues taken back unsent
    // The net's standing bit rate and mode (kept when programs leave), and
    // the process whose own setting is in force instead, if any.
    uint32_t standingBitrate;
    uint32_t standingBaudrateValue;
    QelvaBaudrateX standingBaudrateX;
    uint32_t rateOwned; // 1: rateOwner's own setting is in force
    uint32_t reserved2;
    OwnerIdentity rateOwner;
    int64_t busFreeNs; // the wire is idle from here on
    uint64_t busloadPeriodNs;
    int64_t nextBusloadNs;
    CurrentItem current;
    // On a line of their own: every receiver reads nextDueNs at every call,
    // while the sender writes the fields above at every frame.
    alignas(64)
        std::atomic<int64_t> nextDueNs; // when the bus next has something to do; INT64_MAX: nothing
    WaitWord activity;                  // changes when transmit room, timing or bus state changes
};

struct SegmentHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    uint32_t maxPorts;
    uint32_t rxCapacityMax;
    uint32_t txCapacityMax;
    std::atomic<uint32_t> ready; // 1 once the creator has set the segment up
};

struct Segment {
    SegmentHeader header;
    BusState bus;
    Port ports[MAX_PORTS];
};

// What an opener of any build reads before it trusts the rest.
static_assert(offsetof(SegmentHeader, magic) == 0, "SegmentHeader.magic");
static_assert(offsetof(SegmentHeader, version) == 4, "SegmentHeader.version");
static_assert(offsetof(SegmentHeader, size) == 8, "SegmentHeader.size");
static_assert(offsetof(SegmentHeader, ready) == 28, "SegmentHeader.ready");
static_assert(sizeof(SegmentHeader) == 32, "SegmentHeader size");
static_assert(offsetof(Segment, bus) % 64 == 0, "bus state on a cache line");
static_assert(offsetof(Segment, ports) % 64 == 0, "ports on cache lines");
static_assert(sizeof(Port) % 64 == 0, "ports on cache lines");
static_assert(offsetof(Port, rx) % 64 == 0, "receive slots on cache lines");
constexpr size_t SEGMENT_SIZE = sizeof(Segment);

} // namespace qelva::virtual_bus
