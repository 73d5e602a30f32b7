#include "bus.h"

#include "ring_slots.h"
#include "shared_filter.h"
#include "wire_bits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qelva::virtual_bus {

namespace {

constexpr uint32_t RX_SLOT_MASK = RX_CAPACITY_MAX - 1;
constexpr uint32_t TX_SLOT_MASK = TX_CAPACITY_MAX - 1;
static_assert((RX_CAPACITY_MAX & RX_SLOT_MASK) == 0, "ring sizes are powers of two");
static_assert((TX_CAPACITY_MAX & TX_SLOT_MASK) == 0, "ring sizes are powers of two");

constexpr uint32_t MODE_BITS = QELVA_VIRTUAL_MODE_OWN_RECEPTION | QELVA_VIRTUAL_MODE_LISTEN_ONLY;
constexpr uint32_t BITRATE_MIN = 1000;
constexpr uint32_t BITRATE_MAX = 10000000;
constexpr uint32_t BUSLOAD_EVENTS_PER_ADVANCE = 1024; // more are skipped after a long silence
constexpr uint32_t NO_SOURCE = MAX_PORTS;
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr uint32_t WAIT_FOREVER_MS = 0xFFFFFFFFu;
constexpr int64_t SPIN_NS = 20000;                  // how long a waiter spins before it sleeps
constexpr uint32_t SPIN_ROUNDS = 2048;              // and at most this many rounds
constexpr int64_t LOCK_WAIT_NS = 5 * NS_PER_SECOND; // the longest any call waits for the bus lock
constexpr int64_t SEND_LOCK_WAIT_MIN_NS = 10000000; // a send waits at least this long for it
constexpr uint32_t RX_PREFETCH_SLOTS = 16;          // receive slots a batch asks for ahead

inline void pauseBriefly() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Asks for a cache line that the bus is about to write, and that the
// receiver's core last read, in the state for writing.
inline void prefetchForWrite(const void *line) {
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(line)));
#else
    __builtin_prefetch(line, 1);
#endif
}

uint64_t timestampOf(int64_t ns) {
    return static_cast<uint64_t>(ns / 1000);
}

int64_t wireTimeNs(uint32_t bits, uint32_t bitrate) {
    return static_cast<int64_t>((static_cast<uint64_t>(bits) * NS_PER_SECOND + bitrate / 2) /
                                bitrate);
}

// Arbitration order: the bits a frame sends before its data length code,
// most significant first. A dominant bit (0) wins, so the lower key wins.
uint32_t arbitrationKey(const WireFrame &frame) {
    uint32_t remote = (frame.len & REMOTE_FLAG) ? 1u : 0u;
    if (frame.id & EXTENDED_ID_FLAG) {
        uint32_t id = frame.id & EXTENDED_ID_MASK;
        return (id >> 18) << 21 | 1u << 20 | 1u << 19 | (id & 0x3FFFFu) << 1 | remote;
    }
    return (frame.id & STANDARD_ID_MASK) << 21 | remote << 20;
}

uint32_t queueSizeOf(uint32_t requested) {
    return requested == 0 ? DEFAULT_QUEUE_SIZE : requested;
}

// The numerical bit rate of a canSetBaudrate value; false when it is none.
bool numericRate(uint32_t value, uint32_t &rate) {
    uint32_t plain = value & ~LOM_FLAG;
    rate = 0;
    if (value == NO_BAUDRATE || plain == AUTOBAUD)
        return true;
    if (plain < BITRATE_MIN || plain > BITRATE_MAX)
        return false;
    rate = plain;
    return true;
}

// A port's records as the bus keeps them; anything else is a corrupt segment.
bool portSound(const Port &port) {
    uint32_t rxUsed = static_cast<uint32_t>(port.rxTailSeq.load(std::memory_order_relaxed)) -
                      port.rxHead.load(std::memory_order_relaxed);
    return (port.mode & ~MODE_BITS) == 0 && port.rxCapacity != 0 &&
           port.rxCapacity <= RX_CAPACITY_MAX && port.txCapacity != 0 &&
           port.txCapacity <= TX_CAPACITY_MAX && port.txTail - port.txHead <= port.txCapacity &&
           rxUsed <= port.rxCapacity && port.filter.extendedCount <= EXTENDED_RANGES_MAX;
}

// Whether two frames put the same bits on the wire: the same identifier,
// length byte, flags and data (a conservative test: equal frames only).
bool sameOnWire(const WireFrame &a, const WireFrame &b) {
    if (a.id != b.id || a.len != b.len || a.flags != b.flags)
        return false;
    if (a.flags & FRAMEX_FLAG_EXTENDED_LENGTH)
        return std::memcmp(a.data, b.data, sizeof a.data) == 0;
    uint64_t first = 0, second = 0; // a classic frame: at most eight bytes count
    std::memcpy(&first, a.data, sizeof first);
    std::memcpy(&second, b.data, sizeof second);
    return first == second;
}

// The wire bits of a run of frames, in one pass; a frame like the one before
// it takes its count, so that a stream of equal frames is counted once.
// A frame's count is stored once the next frame has been compared with it:
// a load of its header just after a store into it would wait for the store.
void countWireBits(WireFrame *frames, uint32_t count) {
    uint16_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool same = i != 0 && sameOnWire(frames[i], frames[i - 1]);
        uint16_t bits = same ? previous : qelva::kit::bitsOnBusOf(frames[i]);
        if (i != 0)
            frames[i - 1].wireBits = previous;
        previous = bits;
    }
    if (count != 0)
        frames[count - 1].wireBits = previous;
}

// The receiver's head, or an earlier value of it when that already leaves
// room for `wanted` frames past tail: the receiver's line is read only when
// its ring may be full. A holder taken over leaves the record alone (it may
// be of a port opened again since).
uint32_t headForRoom(Port &port, uint32_t tail, uint32_t wanted, uint32_t capacity,
                     const NetTransport::HeldCheck &still) {
    uint32_t seen = port.rxHeadSeen;
    if (tail - seen <= capacity && wanted <= capacity - (tail - seen))
        return seen;
    seen = port.rxHead.load(std::memory_order_acquire);
    if (still.held())
        port.rxHeadSeen = seen;
    return seen;
}

// The receive ring's tail, read for the change that follows: the bus takes
// the line once rather than twice from the receiver that reads it.
uint64_t tailForUpdate(Port &port) {
#if defined(__x86_64__)
    prefetchForWrite(&port.rxTailSeq);
    return port.rxTailSeq.load(std::memory_order_relaxed);
#else
    return port.rxTailSeq.fetch_add(0, std::memory_order_relaxed); // a change of nothing
#endif
}

bool sameOwner(const OwnerIdentity &a, const OwnerIdentity &b) {
    return a.process == b.process && a.started == b.started && a.pidNamespace == b.pidNamespace;
}

} // namespace

// ---- the segment -------------------------------------------------------

void initialiseSegment(Segment &segment) {
    SegmentHeader &header = segment.header;
    header.magic = SEGMENT_MAGIC;
    header.version = LAYOUT_VERSION;
    header.size = SEGMENT_SIZE;
    header.maxPorts = MAX_PORTS;
    header.rxCapacityMax = RX_CAPACITY_MAX;
    header.txCapacityMax = TX_CAPACITY_MAX;
    BusState &bus = segment.bus;
    bus.baudrateValue = NO_BAUDRATE;
    bus.standingBaudrateValue = NO_BAUDRATE;
    bus.controllerState = CONTROLLER_STATE_OK;
    bus.nextBusloadNs = NEVER;
    bus.nextDueNs.store(NEVER);
    bus.current.sourcePort = NO_SOURCE;
    for (Port &port : segment.ports)
        port.state.store(PORT_FREE);
}

bool segmentUsable(const Segment &segment, uint64_t mappedSize, char *why, size_t whySize) {
    const SegmentHeader &header = segment.header;
    if (mappedSize < sizeof(SegmentHeader) || header.magic != SEGMENT_MAGIC) {
        std::snprintf(why, whySize, "not a virtual bus segment (bad magic)");
        return false;
    }
    if (header.version != LAYOUT_VERSION) {
        std::snprintf(why, whySize, "segment of layout version %u, this plug-in uses %u",
                      header.version, LAYOUT_VERSION);
        return false;
    }
    if (header.size != SEGMENT_SIZE || mappedSize != SEGMENT_SIZE || header.maxPorts != MAX_PORTS ||
        header.rxCapacityMax != RX_CAPACITY_MAX || header.txCapacityMax != TX_CAPACITY_MAX) {
        std::snprintf(why, whySize, "segment of %llu bytes, this plug-in uses %llu",
                      static_cast<unsigned long long>(mappedSize),
                      static_cast<unsigned long long>(SEGMENT_SIZE));
        return false;
    }
    const BusState &bus = segment.bus;
    if (bus.current.valid > ITEM_BATCH ||
        (bus.current.valid && bus.current.sourcePort > NO_SOURCE)) {
        std::snprintf(why, whySize, "segment is corrupt (bus state)");
        return false;
    }
    for (const Port &port : segment.ports) {
        uint32_t state = port.state.load();
        if (state > PORT_OPEN || port.rxCapacity > RX_CAPACITY_MAX ||
            port.txCapacity > TX_CAPACITY_MAX || port.txTail - port.txHead > TX_CAPACITY_MAX ||
            port.filter.extendedCount > EXTENDED_RANGES_MAX) {
            std::snprintf(why, whySize, "segment is corrupt (port records)");
            return false;
        }
    }
    return true;
}

bool Bus::busSound() const {
    const SegmentHeader &header = segment_.header;
    const BusState &bus = segment_.bus;
    return header.magic == SEGMENT_MAGIC && header.version == LAYOUT_VERSION &&
           header.size == SEGMENT_SIZE &&
           (bus.bitrate == 0 || (bus.bitrate >= BITRATE_MIN && bus.bitrate <= BITRATE_MAX)) &&
           (bus.controllerState & ~CONTROLLER_STATE_BUS_OFF) == 0 &&
           bus.current.valid <= ITEM_BATCH && bus.current.sourcePort <= NO_SOURCE &&
           bus.busloadPeriodNs <= static_cast<uint64_t>(UINT32_MAX) * 1000000u;
}

// ---- the lock ----------------------------------------------------------

class Bus::Held {
  public:
    explicit Held(Bus &bus) : bus_(bus) {}
    ~Held() {
        if (locked_) {
            bus_.transport_.unlock();
            bus_.wakeAll(wakes);
        }
    }
    Wakes wakes;
    bool locked_ = false;

  private:
    Bus &bus_;
};

QelvaResult Bus::lockPort(Held &held, PortRef ref, Port *&port, int64_t deadlineNs,
                          int64_t waitLimitNs) {
    if (QelvaResult locked = lockBus(held, deadlineNs, waitLimitNs))
        return locked;
    port = openPort(ref);
    if (port == nullptr)
        return QELVA_INVALID_HANDLE;
    return portSound(*port) ? QELVA_SUCCESS : QELVA_INVALID_HARDWARE;
}

QelvaResult Bus::lockBus(Held &held, int64_t deadlineNs, int64_t waitLimitNs) {
    bool ownDeadline = deadlineNs != NEVER || waitLimitNs != 0;
    int64_t limit = waitLimitNs != 0 ? std::min(waitLimitNs, LOCK_WAIT_NS) : LOCK_WAIT_NS;
    switch (transport_.lock(deadlineNs, limit)) {
    case NetTransport::Locked::HELD:
        held.locked_ = true;
        held.wakes.still = transport_.heldCheck();
        return busSound() ? QELVA_SUCCESS : QELVA_INVALID_HARDWARE;
    case NetTransport::Locked::HOLDER_DIED:
        // The last holder died or stalled inside: finish what it was putting
        // on the bus.
        held.locked_ = true;
        held.wakes.still = transport_.heldCheck();
        if (!busSound())
            return QELVA_INVALID_HARDWARE;
        finishCurrentItem(held.wakes);
        return QELVA_SUCCESS;
    case NetTransport::Locked::TIMED_OUT:
        return ownDeadline ? QELVA_TX_TIMEOUT : QELVA_CONTR_BUSY;
    case NetTransport::Locked::FAILED:
        break;
    }
    return QELVA_INVALID_HARDWARE;
}

void Bus::wakeAll(const Wakes &wakes) {
    for (uint32_t ports = wakes.ports; ports != 0; ports &= ports - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(ports));
        WaitWord &word = segment_.ports[k].rxWake;
        word.value.fetch_add(1);
        if (word.waiters.load() != 0)
            transport_.wake(word, k);
    }
    for (uint32_t ports = wakes.delivered & ~wakes.ports; ports != 0; ports &= ports - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(ports));
        WaitWord &word = segment_.ports[k].rxWake;
        word.value.fetch_add(1);
        transport_.wake(word, k);
    }
    if (wakes.activity) {
        WaitWord &word = segment_.bus.activity;
        word.value.fetch_add(1);
        if (word.waiters.load() != 0)
            transport_.wake(word, ACTIVITY_WORD);
    }
}

// A reader that spins sees its ring's tail move; one about to sleep counts
// itself a waiter before it looks at the ring last. The bus looks at the
// count after the tail's change (both sequentially consistent, and at once,
// while the line is this core's), so that only sleepers need their word.
void Bus::noteDelivery(uint32_t k, Wakes &wakes) {
    if (segment_.ports[k].rxWake.waiters.load() != 0)
        wakes.delivered |= 1u << k;
}

void Bus::waitOn(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs) {
    // For a receive word, frames in the ring end the wait as well: the bus
    // changes the word for them only when the reader sleeps.
    bool receiving = which < MAX_PORTS;
    auto changed = [&] {
        return word.value.load(std::memory_order_acquire) != expected ||
               (receiving && queued(which) != 0);
    };
    if (changed())
        return;
    // A short spin first: a frame that comes within it is taken without
    // either side making a system call. The clock is read only once the
    // spin has lasted a while, so that a short wait reads none.
    int64_t spinUntil = NEVER;
    for (uint32_t i = 1;; ++i) {
        pauseBriefly();
        if (changed())
            return;
        if (i == SPIN_ROUNDS)
            break;
        if (i % 64 == 0) {
            int64_t now = transport_.nowNs();
            if (spinUntil == NEVER)
                spinUntil = std::min(now + SPIN_NS, deadlineNs);
            else if (now >= spinUntil)
                break;
        }
    }
    word.waiters.fetch_add(1);
    if (word.value.load() == expected && !(receiving && seenQueued(which)))
        transport_.wait(word, which, expected, deadlineNs);
    word.waiters.fetch_sub(1);
}

Port *Bus::openPort(PortRef ref) {
    if (ref.index >= MAX_PORTS)
        return nullptr;
    Port &port = segment_.ports[ref.index];
    if (port.state.load() != PORT_OPEN || port.generation != ref.generation)
        return nullptr;
    return &port;
}

bool Bus::stillOpen(PortRef ref) const {
    const Port &port = segment_.ports[ref.index];
    return port.state.load() == PORT_OPEN && port.generation == ref.generation;
}

// ---- opening and closing -----------------------------------------------

// Takes back the ports of processes that died. A dead sender's queued
// frames go out first, unless the port is needed: then they are counted as
// discarded, since with a bit rate and busier senders of higher priority they
// might never win the bus.
void Bus::reclaimDeadPorts(bool evenWithQueuedFrames, Wakes &wakes) {
    OwnerIdentity me = transport_.self();
    for (uint32_t k = 0; k < MAX_PORTS; ++k) {
        Port &port = segment_.ports[k];
        if (port.state.load() != PORT_OPEN)
            continue;
        uint32_t queuedFrames = port.txTail - port.txHead;
        if (queuedFrames != 0 && !evenWithQueuedFrames)
            continue;
        if (port.owner.process == me.process && port.owner.started == me.started &&
            port.owner.pidNamespace == me.pidNamespace)
            continue;
        if (transport_.alive(k, port.owner))
            continue;
        if (queuedFrames <= TX_CAPACITY_MAX)
            segment_.bus.txDiscarded += queuedFrames;
        port.txHead = port.txTail;
        segment_.bus.txPendingMask &= ~(1u << k);
        port.state.store(PORT_FREE);
        segment_.bus.openMask &= ~(1u << k);
        portLeft(port.owner, transport_.nowNs(), wakes);
    }
}

void Bus::portLeft(const OwnerIdentity &owner, int64_t now, Wakes &wakes) {
    BusState &bus = segment_.bus;
    if (!bus.rateOwned || !sameOwner(owner, bus.rateOwner))
        return;
    for (uint32_t open = bus.openMask; open != 0; open &= open - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(open));
        if (segment_.ports[k].state.load() == PORT_OPEN &&
            sameOwner(segment_.ports[k].owner, owner))
            return; // it still has a handle on the net
    }
    bus.rateOwned = 0;
    bus.baudrateValue = bus.standingBaudrateValue;
    bus.baudrateX = bus.standingBaudrateX;
    uint32_t rate = bus.standingBitrate;
    if (rate != 0 && (rate < BITRATE_MIN || rate > BITRATE_MAX))
        rate = 0;
    Port &any = segment_.ports[0];
    changeBitrate(any, rate, now, wakes);
}

QelvaResult Bus::open(uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize, PortRef &ref) {
    if ((mode & ~MODE_BITS) != 0 || txQueueSize > TX_CAPACITY_MAX || rxQueueSize > RX_CAPACITY_MAX)
        return QELVA_INVALID_PARAMETER;
    Held held(*this);
    if (QelvaResult locked = lockBus(held))
        return locked;
    int64_t now = transport_.nowNs();
    advanceLocked(now, held.wakes);
    // A program that set its own bit rate and died leaves it now.
    if (segment_.bus.rateOwned)
        reclaimDeadPorts(false, held.wakes);
    uint32_t k = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (k = 0; k < MAX_PORTS; ++k)
            if (segment_.ports[k].state.load() == PORT_FREE && transport_.portTaken(k))
                break;
        if (k < MAX_PORTS || pass == 2)
            break;
        reclaimDeadPorts(pass == 1, held.wakes);
    }
    if (k == MAX_PORTS)
        return QELVA_INSUFFICIENT_RESOURCES;
    Port &port = segment_.ports[k];
    port.generation += 1;
    port.mode = mode;
    port.rxCapacity = queueSizeOf(rxQueueSize);
    port.txCapacity = queueSizeOf(txQueueSize);
    port.listenOnlyRate = 0;
    port.owner = transport_.self();
    filterClear(port.filter);
    port.txHead = port.txTail = 0;
    port.txSerial = 0;
    port.overlappedReads.store(0);
    port.rxHead.store(0);
    port.rxHeadSeen = 0;
    port.rxTailSeq.store(static_cast<uint64_t>(static_cast<uint32_t>(segment_.bus.seq)) << 32);
    port.lossPending.store(0);
    port.dropped.store(0);
    port.state.store(PORT_OPEN); // the port exists for others from here on
    segment_.bus.openMask |= 1u << k;
    ref = PortRef{k, port.generation};
    return QELVA_SUCCESS;
}

QelvaResult Bus::close(PortRef ref) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    advanceLocked(transport_.nowNs(), held.wakes);
    // Frames not yet on the bus go with the handle, as a controller's
    // pending transmissions do when it is closed.
    port->txHead = port->txTail;
    segment_.bus.txPendingMask &= ~(1u << ref.index);
    port->state.store(PORT_FREE);
    segment_.bus.openMask &= ~(1u << ref.index);
    transport_.portGivenUp(ref.index);
    portLeft(port->owner, transport_.nowNs(), held.wakes);
    held.wakes.ports |= 1u << ref.index;
    held.wakes.activity = true;
    return QELVA_SUCCESS;
}

uint32_t Bus::discardQueued(PortRef ref) {
    Held held(*this);
    Port *port = nullptr;
    if (lockPort(held, ref, port) != QELVA_SUCCESS)
        return 0;
    advanceLocked(transport_.nowNs(), held.wakes);
    uint32_t unsent = port->txTail - port->txHead;
    segment_.bus.txDiscarded += unsent;
    port->txHead = port->txTail;
    held.wakes.activity = true;
    return unsent;
}

QelvaResult Bus::drain(PortRef ref, uint32_t timeoutMs) {
    int64_t deadlineNs = 0; // set at the first look at the queue
    for (;;) {
        uint32_t observed = segment_.bus.activity.value.load();
        int64_t due = NEVER;
        {
            Held held(*this);
            Port *port = nullptr;
            if (QelvaResult locked = lockPort(held, ref, port))
                return locked;
            int64_t now = transport_.nowNs();
            advanceLocked(now, held.wakes);
            if (port->txHead == port->txTail)
                return QELVA_SUCCESS;
            if (deadlineNs == 0) {
                // Long enough for the queue alone on the wire, twice over.
                uint64_t bits = 0;
                for (uint32_t i = port->txHead; i != port->txTail; ++i)
                    bits += port->tx[i & TX_SLOT_MASK].frame.wireBits;
                uint32_t rate = segment_.bus.bitrate ? segment_.bus.bitrate : BITRATE_MAX;
                int64_t needed =
                    2 * wireTimeNs(static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX / 2)),
                                   rate) +
                    SEND_LOCK_WAIT_MIN_NS;
                deadlineNs = timeoutMs == WAIT_FOREVER_MS
                                 ? NEVER
                                 : now + std::max<int64_t>(
                                             static_cast<int64_t>(timeoutMs) * 1000000, needed);
            }
            if (now >= deadlineNs)
                return QELVA_TX_TIMEOUT;
            due = segment_.bus.nextDueNs.load();
        }
        waitOn(segment_.bus.activity, ACTIVITY_WORD, observed, std::min(due, deadlineNs));
    }
}

// ---- sending -----------------------------------------------------------

QelvaResult Bus::send(PortRef ref, WireFrame *frames, uint32_t count, uint32_t &accepted,
                      uint32_t timeoutMs) {
    int64_t deadlineNs = NEVER; // set when the queue is first found full
    accepted = 0;
    // Wire bits outside the lock (the statistics count them at memory speed too).
    countWireBits(frames, count);
    // How long the send may wait for the lock, from its first try: its
    // timeout, but at least SEND_LOCK_WAIT_MIN_NS (0: as long as any call).
    // The deadline follows from the first look at the clock under the lock,
    // so that an uncontended send reads the clock once.
    int64_t lockWaitNs =
        timeoutMs == WAIT_FOREVER_MS
            ? 0
            : std::max<int64_t>(static_cast<int64_t>(timeoutMs) * 1000000, SEND_LOCK_WAIT_MIN_NS);
    int64_t lockDeadlineNs = NEVER;
    for (;;) {
        uint32_t observed = segment_.bus.activity.value.load();
        int64_t due = NEVER;
        {
            Held held(*this);
            Port *port = nullptr;
            if (QelvaResult locked = lockPort(held, ref, port, lockDeadlineNs, lockWaitNs))
                return locked;
            if ((port->mode & QELVA_VIRTUAL_MODE_LISTEN_ONLY) || port->listenOnlyRate)
                return QELVA_ERROR_LOM;
            if (segment_.bus.controllerState == CONTROLLER_STATE_BUS_OFF)
                return QELVA_CONTR_OFF_BUS;
            if (segment_.bus.controllerState == CONTROLLER_STATE_ERROR_PASSIVE)
                return QELVA_CONTR_ERR_PASSIVE;
            int64_t now = transport_.nowNs();
            if (lockWaitNs != 0 && lockDeadlineNs == NEVER)
                lockDeadlineNs = now + lockWaitNs;
            if (segment_.bus.txPendingMask != 0 || segment_.bus.nextDueNs.load() <= now)
                advanceLocked(now, held.wakes); // what was due goes first
            int64_t dueBefore = segment_.bus.nextDueNs.load();
            const NetTransport::HeldCheck &still = held.wakes.still;
            for (;;) {
                uint32_t before = accepted;
                if (!still.held())
                    break; // taken over while this process was stopped
                uint32_t room = port->txCapacity - (port->txTail - port->txHead);
                uint32_t n = std::min(count - accepted, room);
                if (n == 0)
                    break;
                // Each frame at its send time, which at memory speed is the
                // time it is on the bus.
                uint64_t stamp = timestampOf(now);
                uint32_t tail = port->txTail, serial = port->txSerial;
                for (uint32_t i = 0; i < n; ++i) {
                    TxSlot &slot = port->tx[(tail + i) & TX_SLOT_MASK];
                    slot.frame = frames[before + i];
                    slot.frame.timestamp = stamp;
                    slot.enqueuedNs = now;
                    slot.serial = serial + i;
                }
                port->txSerial = serial + n;
                segment_.bus.txPendingMask |= 1u << ref.index;
                port->txTail = tail + n; // the frames are the bus's from here on
                accepted += n;
                advanceLocked(now, held.wakes); // at memory speed this empties the queue
            }
            if (segment_.bus.nextDueNs.load() < dueBefore) {
                // Waiting readers learn when the bus next delivers.
                held.wakes.ports |= segment_.bus.openMask;
                held.wakes.activity = true;
            }
            if (accepted == count)
                return QELVA_SUCCESS;
            if (deadlineNs == NEVER && timeoutMs != WAIT_FOREVER_MS)
                deadlineNs = now + static_cast<int64_t>(timeoutMs) * 1000000;
            if (now >= deadlineNs)
                return QELVA_TX_TIMEOUT;
            due = segment_.bus.nextDueNs.load();
        }
        waitOn(segment_.bus.activity, ACTIVITY_WORD, observed, std::min(due, deadlineNs));
    }
}

// ---- the bus's progress ------------------------------------------------

void Bus::nudge() {
    Wakes wakes;
    wakes.activity = true;
    wakeAll(wakes);
}

void Bus::overlappedReadsChanged(uint32_t port, int delta) {
    segment_.ports[port].overlappedReads.fetch_add(static_cast<uint32_t>(delta));
}

void Bus::advance() {
    Held held(*this);
    if (lockBus(held) != QELVA_SUCCESS)
        return;
    advanceLocked(transport_.nowNs(), held.wakes);
}

int64_t Bus::nextDueNs() const {
    return segment_.bus.nextDueNs.load();
}

void Bus::advanceLocked(int64_t now, Wakes &wakes) {
    BusState &bus = segment_.bus;
    uint32_t busloads = 0;
    const NetTransport::HeldCheck &still = wakes.still;
    for (;;) {
        if (!still.held())
            return; // taken over while this process was stopped: the new holder goes on
        int64_t frameDue = NEVER;
        int64_t busloadDue = bus.busloadPeriodNs ? bus.nextBusloadNs : NEVER;
        if (busloadDue <= now && busloads == BUSLOAD_EVENTS_PER_ADVANCE) {
            // After a long silence nobody was there to see: go on from now.
            int64_t behind = (now - busloadDue) / static_cast<int64_t>(bus.busloadPeriodNs);
            bus.nextBusloadNs += behind * static_cast<int64_t>(bus.busloadPeriodNs);
            busloadDue = bus.nextBusloadNs;
        }
        if (busloadDue > now && transmitBatch(wakes))
            continue;
        if (transmitNext(std::min(now, busloadDue), wakes, frameDue))
            continue;
        if (busloadDue <= now && busloadDue <= frameDue) {
            emitBusload(busloadDue, wakes);
            bus.nextBusloadNs += static_cast<int64_t>(bus.busloadPeriodNs);
            ++busloads;
            continue;
        }
        // Stored only when it changes: receivers read it at every call.
        int64_t due = std::min(frameDue, busloadDue);
        if (bus.nextDueNs.load(std::memory_order_relaxed) != due)
            bus.nextDueNs.store(due);
        return;
    }
}

// The earliest frame waiting in any transmit queue (a dead sender's too).
int64_t Bus::firstQueuedNs() {
    int64_t first = NEVER;
    uint32_t &pending = segment_.bus.txPendingMask;
    for (uint32_t bits = pending; bits != 0; bits &= bits - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(bits));
        const Port &port = segment_.ports[k];
        if (port.txHead == port.txTail)
            pending &= ~(1u << k);
        else
            first = std::min(first, port.tx[port.txHead & TX_SLOT_MASK].enqueuedNs);
    }
    return first;
}

// Puts the next frame on the bus if its transmission ends by `until`;
// otherwise due gets the time it would end (NEVER with nothing to send).
bool Bus::transmitNext(int64_t until, Wakes &wakes, int64_t &due) {
    BusState &bus = segment_.bus;
    int64_t firstQueued = firstQueuedNs();
    due = NEVER;
    if (firstQueued == NEVER)
        return false;
    uint32_t winner = MAX_PORTS;
    int64_t start = 0, end = 0;
    if (bus.bitrate == 0) {
        // Memory speed: in the order they were sent, each at its send time.
        for (uint32_t k = 0; k < MAX_PORTS; ++k) {
            if (!(bus.txPendingMask & (1u << k)))
                continue;
            const Port &port = segment_.ports[k];
            if (port.txHead != port.txTail &&
                port.tx[port.txHead & TX_SLOT_MASK].enqueuedNs == firstQueued) {
                winner = k;
                break;
            }
        }
        start = end = firstQueued;
    } else {
        // The wire: when it goes idle, every sender with a frame waiting
        // arbitrates, and the lowest identifier wins.
        start = std::max(bus.busFreeNs, firstQueued);
        uint32_t best = UINT32_MAX;
        for (uint32_t k = 0; k < MAX_PORTS; ++k) {
            if (!(bus.txPendingMask & (1u << k)))
                continue;
            const Port &port = segment_.ports[k];
            if (port.txHead == port.txTail)
                continue;
            const TxSlot &slot = port.tx[port.txHead & TX_SLOT_MASK];
            uint32_t key = arbitrationKey(slot.frame);
            if (slot.enqueuedNs <= start && (winner == MAX_PORTS || key < best)) {
                best = key;
                winner = k;
            }
        }
        TxSlot &slot = segment_.ports[winner].tx[segment_.ports[winner].txHead & TX_SLOT_MASK];
        if (slot.frame.wireBits == 0)
            slot.frame.wireBits =
                qelva::kit::bitsOnBusOf(slot.frame); // queued before the bit rate came
        end = start + wireTimeNs(slot.frame.wireBits, bus.bitrate);
    }
    if (end > until) {
        due = end;
        return false;
    }
    Port &port = segment_.ports[winner];
    const TxSlot &slot = port.tx[port.txHead & TX_SLOT_MASK];
    WireFrame frame = slot.frame;
    frame.timestamp = timestampOf(end);
    bus.busFreeNs = end;
    putOnBus(frame, winner, slot.serial, wakes);
    if (bus.bitrate != 0)
        wakes.activity = true; // room in a transmit queue, for senders that wait
    return true;
}

void Bus::emitBusload(int64_t at, Wakes &wakes) {
    BusState &bus = segment_.bus;
    uint64_t bits = bus.bitsOnBus;
    if (bus.bitrate != 0) {
        // The frame on the wire at that moment counts with the bits it has sent.
        int64_t firstQueued = firstQueuedNs();
        if (firstQueued != NEVER) {
            int64_t start = std::max(bus.busFreeNs, firstQueued);
            if (start < at)
                bits += static_cast<uint64_t>(at - start) * bus.bitrate / NS_PER_SECOND;
        }
    }
    uint8_t payload[8];
    std::memcpy(payload, &bits, sizeof payload); // little-endian, as every record
    emitEvent(EVENT_BUSLOAD, payload, at, wakes);
}

void Bus::emitEvent(uint32_t id, const uint8_t *payload, int64_t at, Wakes &wakes) {
    WireFrame event{};
    event.id = id;
    event.len = 8;
    event.timestamp = timestampOf(at);
    std::memcpy(event.data, payload, 8);
    putOnBus(event, NO_SOURCE, 0, wakes);
}

// An item goes on the bus in three steps, each finished by whoever holds the
// lock next if the holder dies: the item is recorded as current, delivered to
// every receiver (skipping those that already have it), and retired.
void Bus::putOnBus(const WireFrame &frame, uint32_t source, uint32_t txSerial, Wakes &wakes) {
    CurrentItem &item = segment_.bus.current;
    item.sourcePort = source;
    item.txSerial = txSerial;
    item.seq = segment_.bus.seq + 1;
    item.frame = frame;
    item.valid = ITEM_SINGLE; // from here on the next holder finishes it
    finishCurrentItem(wakes);
}

bool Bus::transmitBatch(Wakes &wakes) {
    BusState &bus = segment_.bus;
    uint32_t pending = bus.txPendingMask;
    if (bus.bitrate != 0 || pending == 0 || (pending & (pending - 1)) != 0)
        return false;
    uint32_t k = static_cast<uint32_t>(__builtin_ctz(pending));
    Port &port = segment_.ports[k];
    uint32_t count = port.txTail - port.txHead;
    if (count == 0 || count > TX_CAPACITY_MAX)
        return false;
    // Memory speed: each frame at its send time (stamped when queued), in
    // the order sent.
    CurrentItem &item = bus.current;
    item.sourcePort = k;
    item.txSerial = port.tx[port.txHead & TX_SLOT_MASK].serial;
    item.count = count;
    item.seq = bus.seq + 1;
    item.valid = ITEM_BATCH; // from here on the next holder finishes it
    finishBatch(wakes);
    return true;
}

void Bus::finishBatch(Wakes &wakes) {
    BusState &bus = segment_.bus;
    CurrentItem &item = bus.current;
    Port &source = segment_.ports[item.sourcePort < MAX_PORTS ? item.sourcePort : 0];
    uint32_t count = item.count;
    bool queued = item.sourcePort < MAX_PORTS && count <= TX_CAPACITY_MAX &&
                  source.txTail - source.txHead >= count &&
                  source.tx[source.txHead & TX_SLOT_MASK].serial == item.txSerial;
    uint32_t lastSeq = static_cast<uint32_t>(item.seq + count - 1);
    uint64_t stamped = static_cast<uint64_t>(lastSeq) << 32;
    const NetTransport::HeldCheck &still = wakes.still;
    const TxSlot *slots = source.tx;
    uint32_t first = source.txHead;
    for (uint32_t open = queued ? bus.openMask : 0; open != 0; open &= open - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(open));
        Port &port = segment_.ports[k];
        if (port.state.load() != PORT_OPEN)
            continue;
        if (!still.held())
            return; // the holder that took over delivers the rest
        if (k == item.sourcePort && !(port.mode & QELVA_VIRTUAL_MODE_OWN_RECEPTION))
            continue;
        uint64_t tailSeq = tailForUpdate(port);
        if (static_cast<uint32_t>(tailSeq >> 32) == lastSeq)
            continue; // it got the batch before the last holder died
        uint32_t tail = static_cast<uint32_t>(tailSeq);
        uint32_t capacity = std::min(port.rxCapacity, RX_CAPACITY_MAX);
        uint32_t head = headForRoom(port, tail, count, capacity, still);
        uint32_t lost = 0;
        bool any = false;
        uint32_t lastId = 0;
        bool admitted = false; // of lastId
        for (uint32_t i = 0; i < count; ++i) {
            const WireFrame &frame = slots[(first + i) & TX_SLOT_MASK].frame;
            if (i == 0 || frame.id != lastId) {
                lastId = frame.id;
                admitted = filterAdmits(port.filter, filterKey(frame.id));
            }
            if (!admitted)
                continue;
            any = true;
            if (tail - head >= capacity)
                ++lost;
            else if (still.held()) { // slots past the tail may be another holder's by now
                // The receiver last read the slots ahead: ask for them early.
                prefetchForWrite(&port.rx[(tail + RX_PREFETCH_SLOTS) & RX_SLOT_MASK]);
                storeInRing(port, tail++ & RX_SLOT_MASK, frame);
            } else
                return;
        }
        if (lost) {
            port.dropped.fetch_add(lost, std::memory_order_relaxed);
            port.lossPending.store(1, std::memory_order_relaxed);
        }
        // Published at once, and never over a tail that a holder which took
        // over has moved meanwhile.
        if (!still.held() || !port.rxTailSeq.compare_exchange_strong(tailSeq, stamped | tail))
            return;
        if (any) {
            noteDelivery(k, wakes);
            if (port.overlappedReads.load(std::memory_order_relaxed) != 0)
                wakes.activity = true;
        }
    }
    if (!still.held())
        return;
    if (queued) {
        uint64_t bits = 0;
        for (uint32_t i = 0; i < count; ++i)
            bits += slots[(first + i) & TX_SLOT_MASK].frame.wireBits;
        bus.bitsOnBus += bits;
        bus.framesOnBus += count;
        bus.busFreeNs =
            std::max(bus.busFreeNs, source.tx[(source.txTail - 1) & TX_SLOT_MASK].enqueuedNs);
        source.txHead += count;
    }
    bus.seq = item.seq + count - 1;
    item.valid = ITEM_NONE;
}

void Bus::finishCurrentItem(Wakes &wakes) {
    BusState &bus = segment_.bus;
    CurrentItem &item = bus.current;
    if (item.valid == ITEM_BATCH) {
        finishBatch(wakes);
        return;
    }
    if (!item.valid)
        return;
    uint32_t key = filterKey(item.frame.id);
    for (uint32_t open = bus.openMask; open != 0; open &= open - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(open));
        Port &port = segment_.ports[k];
        if (port.state.load() != PORT_OPEN)
            continue;
        if (!transport_.stillHeld())
            return; // the holder that took over delivers the rest
        if (k == item.sourcePort && !(port.mode & QELVA_VIRTUAL_MODE_OWN_RECEPTION))
            continue;
        if (!filterAdmits(port.filter, key))
            continue;
        deliverTo(k, item, wakes);
    }
    if (!transport_.stillHeld())
        return;
    if (item.sourcePort < MAX_PORTS) {
        Port &source = segment_.ports[item.sourcePort];
        if (source.txHead != source.txTail &&
            source.tx[source.txHead & TX_SLOT_MASK].serial == item.txSerial)
            source.txHead += 1;
        if (!QELVA_IS_EVENT_ID(item.frame.id)) {
            bus.framesOnBus += 1;
            bus.bitsOnBus += item.frame.wireBits;
        }
    }
    bus.seq = item.seq;
    item.valid = 0;
}

void Bus::deliverTo(uint32_t k, const CurrentItem &item, Wakes &wakes) {
    Port &port = segment_.ports[k];
    uint64_t tailSeq = tailForUpdate(port);
    uint32_t tail = static_cast<uint32_t>(tailSeq);
    uint32_t seq = static_cast<uint32_t>(item.seq);
    if (static_cast<uint32_t>(tailSeq >> 32) == seq)
        return; // it got the item before the last holder died
    uint32_t head = headForRoom(port, tail, 1, port.rxCapacity, transport_.heldCheck());
    uint64_t stamped = static_cast<uint64_t>(seq) << 32;
    uint64_t published = stamped | tail;
    if (tail - head >= port.rxCapacity) {
        port.dropped.fetch_add(1, std::memory_order_relaxed);
        port.lossPending.store(1, std::memory_order_relaxed);
    } else {
        storeInRing(port, tail & RX_SLOT_MASK, item.frame);
        published += 1;
    }
    // Never over a tail that a holder which took over has moved meanwhile.
    if (!transport_.stillHeld() || !port.rxTailSeq.compare_exchange_strong(tailSeq, published))
        return;
    noteDelivery(k, wakes);
    if (port.overlappedReads.load(std::memory_order_relaxed) != 0)
        wakes.activity = true; // the owner's overlapped service waits on the activity word
}

// ---- receiving ---------------------------------------------------------

uint32_t Bus::queued(uint32_t k) const {
    const Port &port = segment_.ports[k];
    uint32_t tail = static_cast<uint32_t>(port.rxTailSeq.load(std::memory_order_acquire));
    return tail - port.rxHead.load(std::memory_order_relaxed);
}

bool Bus::seenQueued(uint32_t k) const {
    const Port &port = segment_.ports[k];
    uint32_t tail = static_cast<uint32_t>(port.rxTailSeq.load(std::memory_order_seq_cst));
    return tail != port.rxHead.load(std::memory_order_relaxed);
}

bool Bus::ringSound(uint32_t k) const {
    uint32_t capacity = segment_.ports[k].rxCapacity;
    return capacity <= RX_CAPACITY_MAX && queued(k) <= capacity;
}

void Bus::consume(uint32_t k, uint32_t n) {
    // The port's one consumer alone moves the head.
    std::atomic<uint32_t> &head = segment_.ports[k].rxHead;
    head.store(head.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

bool Bus::takeLossReport(uint32_t k) {
    std::atomic<uint32_t> &pending = segment_.ports[k].lossPending;
    return pending.load(std::memory_order_relaxed) != 0 &&
           pending.exchange(0, std::memory_order_acquire) != 0;
}

bool Bus::lossPending(uint32_t k) const {
    return segment_.ports[k].lossPending.load(std::memory_order_acquire) != 0;
}

uint32_t Bus::dropped(uint32_t k) const {
    return segment_.ports[k].dropped.load(std::memory_order_relaxed);
}

// ---- filter ------------------------------------------------------------

// Adds or removes the keys first..last of a port's filter under the bus lock.
QelvaResult Bus::changeFilter(PortRef ref, bool remove, uint32_t first, uint32_t last) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    bool done =
        remove ? filterRemove(port->filter, first, last) : filterAdd(port->filter, first, last);
    return done ? QELVA_SUCCESS : QELVA_INSUFFICIENT_RESOURCES;
}

bool Bus::filterEmpty(PortRef ref) {
    return qelva::virtual_bus::filterEmpty(segment_.ports[ref.index].filter);
}

// ---- bit rate, bus load, injection, statistics -------------------------

QelvaResult Bus::changeBitrate(Port &, uint32_t rate, int64_t now, Wakes &wakes) {
    BusState &bus = segment_.bus;
    if (rate == bus.bitrate)
        return QELVA_SUCCESS;
    advanceLocked(now, wakes); // what was due went at the old rate
    bus.bitrate = rate;
    bus.busFreeNs = std::max(bus.busFreeNs, now);
    uint8_t payload[8];
    uint32_t value = bus.baudrateValue;
    std::memcpy(payload, &value, 4);
    std::memcpy(payload + 4, &rate, 4);
    emitEvent(EVENT_BITRATE, payload, now, wakes);
    advanceLocked(now, wakes);
    // Waiting senders and readers learn the new timing.
    wakes.ports |= bus.openMask;
    wakes.activity = true;
    return QELVA_SUCCESS;
}

QelvaResult Bus::setBaudrate(PortRef ref, uint32_t value) {
    uint32_t rate = 0;
    if (!numericRate(value, rate))
        return QELVA_INVALID_PARAMETER;
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    segment_.bus.rateOwned = 1; // the program's own, until it leaves
    segment_.bus.rateOwner = port->owner;
    // Listen-only belongs to the handle that asks for it; the rate to the net.
    port->listenOnlyRate = (value != NO_BAUDRATE && (value & LOM_FLAG)) ? 1 : 0;
    segment_.bus.baudrateValue = value == NO_BAUDRATE ? value : value & ~LOM_FLAG;
    segment_.bus.baudrateX = QelvaBaudrateX{0, rate ? rate : segment_.bus.baudrateValue, 0, {}};
    return changeBitrate(*port, rate, transport_.nowNs(), held.wakes);
}

QelvaResult Bus::getBaudrate(PortRef ref, uint32_t &value) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    value = segment_.bus.baudrateValue | (port->listenOnlyRate ? LOM_FLAG : 0);
    return QELVA_SUCCESS;
}

QelvaResult Bus::setBaudrateX(PortRef ref, const QelvaBaudrateX &value) {
    uint32_t rate = 0;
    if (value.mode > 1 || !numericRate(value.arbitrationRate, rate) ||
        (value.arbitrationRate & LOM_FLAG && value.arbitrationRate != NO_BAUDRATE))
        return QELVA_INVALID_PARAMETER;
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    segment_.bus.rateOwned = 1; // the program's own, until it leaves
    segment_.bus.rateOwner = port->owner;
    segment_.bus.baudrateX = value;
    segment_.bus.baudrateValue = value.arbitrationRate;
    return changeBitrate(*port, rate, transport_.nowNs(), held.wakes);
}

QelvaResult Bus::setStandingBaudrateX(PortRef ref, const QelvaBaudrateX &value) {
    uint32_t rate = 0;
    if (value.mode > 1 || !numericRate(value.arbitrationRate, rate) ||
        (value.arbitrationRate & LOM_FLAG && value.arbitrationRate != NO_BAUDRATE))
        return QELVA_INVALID_PARAMETER;
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    BusState &bus = segment_.bus;
    bus.rateOwned = 0;
    bus.standingBitrate = rate;
    bus.standingBaudrateValue = value.arbitrationRate;
    bus.standingBaudrateX = value;
    bus.baudrateX = value;
    bus.baudrateValue = value.arbitrationRate;
    return changeBitrate(*port, rate, transport_.nowNs(), held.wakes);
}

QelvaResult Bus::getBaudrateX(PortRef ref, QelvaBaudrateX &value) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    value = segment_.bus.baudrateX;
    return QELVA_SUCCESS;
}

QelvaResult Bus::setBusloadPeriod(PortRef ref, uint32_t periodMs) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    int64_t now = transport_.nowNs();
    advanceLocked(now, held.wakes);
    BusState &bus = segment_.bus;
    bus.busloadPeriodNs = static_cast<uint64_t>(periodMs) * 1000000u;
    bus.nextBusloadNs = periodMs ? now + static_cast<int64_t>(bus.busloadPeriodNs) : NEVER;
    advanceLocked(now, held.wakes);
    held.wakes.ports |= bus.openMask; // waiting readers learn the first event's time
    held.wakes.activity = true;
    return QELVA_SUCCESS;
}

QelvaResult Bus::inject(PortRef ref, const QelvaVirtualInject &what) {
    uint8_t payload[8] = {};
    uint32_t id = 0;
    if (what.kind == QELVA_VIRTUAL_INJECT_STATE) {
        if (what.value & ~0xC0u)
            return QELVA_INVALID_PARAMETER;
        id = EVENT_CONTROLLER_STATE;
        payload[1] = static_cast<uint8_t>(what.value);
    } else if (what.kind == QELVA_VIRTUAL_INJECT_ERROR_FRAME) {
        if (what.value > 0xFFFFFFu)
            return QELVA_INVALID_PARAMETER;
        id = EVENT_CAN_ERROR;
        payload[1] = static_cast<uint8_t>(what.value);
        payload[2] = static_cast<uint8_t>(what.value >> 8);
        payload[3] = static_cast<uint8_t>(what.value >> 16);
    } else {
        return QELVA_INVALID_PARAMETER;
    }
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    int64_t now = transport_.nowNs();
    advanceLocked(now, held.wakes);
    if (id == EVENT_CONTROLLER_STATE)
        segment_.bus.controllerState = what.value;
    emitEvent(id, payload, now, held.wakes);
    return QELVA_SUCCESS;
}

QelvaResult Bus::stats(PortRef ref, QelvaVirtualStats &out) {
    Held held(*this);
    Port *port = nullptr;
    if (QelvaResult locked = lockPort(held, ref, port))
        return locked;
    int64_t now = transport_.nowNs();
    advanceLocked(now, held.wakes);
    reclaimDeadPorts(false, held.wakes);
    const BusState &bus = segment_.bus;
    out = QelvaVirtualStats{};
    out.rxQueued = queued(ref.index);
    out.rxCapacity = port->rxCapacity;
    out.rxDropped = port->dropped.load();
    out.txQueued = port->txTail - port->txHead;
    out.txCapacity = port->txCapacity;
    out.bitrate = bus.bitrate;
    out.controllerState = bus.controllerState;
    for (uint32_t k = 0; k < MAX_PORTS; ++k)
        out.handles += (bus.openMask >> k) & 1u;
    out.framesOnBus = bus.framesOnBus;
    out.bitsOnBus = bus.bitsOnBus;
    out.clockUs = timestampOf(now);
    out.txDiscarded = bus.txDiscarded;
    return QELVA_SUCCESS;
}

} // namespace qelva::virtual_bus
