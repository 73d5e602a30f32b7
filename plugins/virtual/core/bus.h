// The bus logic of one virtual net over its shared segment: ports, admission
// by filter, transmit queues, timing and arbitration, events. Platform-free:
// everything it needs of the system comes through its NetTransport.
//
// Every change is made under the bus lock, in steps that a later holder can
// finish when an earlier one died half way (see finishCurrentItem).
// Receivers take frames from their ring without the lock.
#pragma once

#include "layout.h"
#include "net_transport.h"
#include "qelva_virtual.h"
#include "ring_slots.h"

namespace qelva::virtual_bus {

// Sets up a freshly created, zero-filled segment (the lock area excepted:
// the platform sets that up).
void initialiseSegment(Segment &segment);
// Whether a mapped segment of mappedSize bytes is one this build can use;
// when not, why (a line of text) goes to why.
bool segmentUsable(const Segment &segment, uint64_t mappedSize, char *why, size_t whySize);

struct PortRef {
    uint32_t index;
    uint32_t generation;
};

class Bus {
  public:
    Bus(Segment &segment, NetTransport &transport) : segment_(segment), transport_(transport) {}

    QelvaResult open(uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize, PortRef &port);
    QelvaResult close(PortRef port);

    // Queues frames[0..count) for sending; accepted gets the number queued.
    // When the transmit queue is full, waits for room up to timeoutMs
    // (0xFFFFFFFF: no limit; 0: no waiting).
    QelvaResult send(PortRef port, WireFrame *frames, uint32_t count, uint32_t &accepted,
                     uint32_t timeoutMs);

    // Adds or removes the filter keys first..last (of one identifier space).
    QelvaResult changeFilter(PortRef port, bool remove, uint32_t first, uint32_t last);
    bool filterEmpty(PortRef port);

    QelvaResult setBaudrate(PortRef port, uint32_t value);
    QelvaResult getBaudrate(PortRef port, uint32_t &value);
    QelvaResult setBaudrateX(PortRef port, const QelvaBaudrateX &value);
    QelvaResult getBaudrateX(PortRef port, QelvaBaudrateX &value);
    // The net's standing bit rate and mode, which stay when programs leave.
    QelvaResult setStandingBaudrateX(PortRef port, const QelvaBaudrateX &value);
    QelvaResult setBusloadPeriod(PortRef port, uint32_t periodMs);
    // Waits until the port's queued frames are on the bus, up to timeoutMs
    // (but at least the time they need on the wire): QELVA_TX_TIMEOUT when
    // some are still queued then.
    QelvaResult drain(PortRef port, uint32_t timeoutMs);
    // Drops the port's queued frames, counted as discarded; how many.
    uint32_t discardQueued(PortRef port);
    QelvaResult inject(PortRef port, const QelvaVirtualInject &what);
    QelvaResult stats(PortRef port, QelvaVirtualStats &out);

    // Brings the bus up to the clock: ends transmissions, emits due events.
    void advance();
    // Wakes whoever waits on the activity word.
    void nudge();
    // The owner's count of overlapped reads waiting on a port.
    void overlappedReadsChanged(uint32_t port, int delta);

    // Receiving, without the lock, by the port's one consumer at a time.
    uint32_t queued(uint32_t port) const;
    // Whether the ring's indices are ones the bus could have left; a corrupt
    // ring is never read.
    bool ringSound(uint32_t port) const;
    WireFrame queuedFrame(uint32_t k, uint32_t i) const {
        const Port &port = segment_.ports[k];
        uint32_t head = port.rxHead.load(std::memory_order_relaxed);
        return frameInRing(port, (head + i) & (RX_CAPACITY_MAX - 1));
    }
    void consume(uint32_t port, uint32_t n);
    bool takeLossReport(uint32_t port);
    bool lossPending(uint32_t port) const;
    uint32_t dropped(uint32_t port) const;
    bool stillOpen(PortRef port) const;

    // Waiting: the word to wait on, and until when the bus itself has nothing to do.
    WaitWord &receiveWord(uint32_t port) { return segment_.ports[port].rxWake; }
    WaitWord &activityWord() { return segment_.bus.activity; }
    int64_t nextDueNs() const;
    // Whether the bus has something to do by now (no clock read when it has nothing).
    bool dueNow() {
        int64_t due = nextDueNs();
        return due != NEVER && due <= transport_.nowNs();
    }
    NetTransport &transport() { return transport_; }
    // Waits until the word's value differs from expected (for a port's
    // receive word: or its ring holds frames), a wake, or deadlineNs; spins
    // briefly before it sleeps.
    void waitOn(WaitWord &word, uint32_t which, uint32_t expected, int64_t deadlineNs);

  private:
    class Held;
    struct Wakes {
        uint32_t ports = 0;     // receive words to change, and wake their sleepers
        uint32_t delivered = 0; // receive rings that got frames while their reader slept
        bool activity = false;
        // Whether this thread still holds the lock, as the lock gave it.
        NetTransport::HeldCheck still;
    };

    // The bus locked (waiting for it until deadlineNs, and at most
    // waitLimitNs; 0: the limit of every call) and its records sound, or why
    // not: a corrupt segment gives QELVA_INVALID_HARDWARE. A wait of the
    // caller's own that ends gives QELVA_TX_TIMEOUT, else QELVA_CONTR_BUSY.
    QelvaResult lockBus(Held &held, int64_t deadlineNs = NEVER, int64_t waitLimitNs = 0);
    // The bus locked and the handle's port open and sound, or why not (the
    // lock stays with held either way).
    QelvaResult lockPort(Held &held, PortRef ref, Port *&port, int64_t deadlineNs = NEVER,
                         int64_t waitLimitNs = 0);
    Port *openPort(PortRef port);
    bool busSound() const;
    // Whether the ring holds frames, by a load ordered after the waiter's count.
    bool seenQueued(uint32_t port) const;
    void reclaimDeadPorts(bool evenWithQueuedFrames, Wakes &wakes);
    void advanceLocked(int64_t now, Wakes &wakes);
    int64_t firstQueuedNs();
    bool transmitNext(int64_t now, Wakes &wakes, int64_t &due);
    void emitBusload(int64_t at, Wakes &wakes);
    void emitEvent(uint32_t id, const uint8_t *payload, int64_t at, Wakes &wakes);
    void putOnBus(const WireFrame &frame, uint32_t source, uint32_t txSerial, Wakes &wakes);
    void finishCurrentItem(Wakes &wakes);
    // At memory speed with one sender waiting: its whole queue as one item,
    // published to each receiver at once.
    bool transmitBatch(Wakes &wakes);
    void finishBatch(Wakes &wakes);
    void deliverTo(uint32_t index, const CurrentItem &item, Wakes &wakes);
    QelvaResult changeBitrate(Port &port, uint32_t rate, int64_t now, Wakes &wakes);
    // A port left: when it was the last of the process whose own bit rate is
    // in force, the standing one comes back.
    void portLeft(const OwnerIdentity &owner, int64_t now, Wakes &wakes);
    void wakeAll(const Wakes &wakes);
    void noteDelivery(uint32_t port, Wakes &wakes);

    Segment &segment_;
    NetTransport &transport_;
};

} // namespace qelva::virtual_bus
