// The bus core against what other processes leave in the segment: a dead
// sender whose queued frames never win the bus, and records corrupted one
// region at a time, each of which gives an error, never a crash, a hang or
// a frame nobody sent.
#include "memory_transport.h"

#include "qelva.h"
#include "qelva_virtual.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace qelva::test {
namespace {

using qelva::virtual_bus::Bus;
using qelva::virtual_bus::MAX_PORTS;
using qelva::virtual_bus::Port;
using qelva::virtual_bus::PortRef;
using qelva::virtual_bus::Segment;
using qelva::virtual_bus::WireFrame;

constexpr uint64_t OTHER_PROCESS = 2;

WireFrame wire(uint32_t id) {
    WireFrame frame{};
    frame.id = id;
    frame.len = 8;
    return frame;
}

class CoreRobustness : public ::testing::Test {
  protected:
    MemoryBus memory;
    Bus &bus = *memory.bus;
    Segment &segment = *memory.memory;

    PortRef open() {
        PortRef port{};
        EXPECT_EQ(bus.open(0, 16, 256, port), QELVA_SUCCESS);
        return port;
    }
    PortRef openReceiver() {
        PortRef port = open();
        uint32_t all[2] = {0, 0x800};
        EXPECT_EQ(filterCommand(bus, port, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
        return port;
    }
    QelvaResult send(PortRef port, uint32_t id, uint32_t count, uint32_t *accepted = nullptr) {
        std::vector<WireFrame> frames(count, wire(id));
        uint32_t taken = 0;
        QelvaResult result = bus.send(port, frames.data(), count, taken, 0);
        if (accepted)
            *accepted = taken;
        return result;
    }
};

TEST_F(CoreRobustness, DeadSendersPortIsTakenBackWithItsFramesCountedAsLost) {
    PortRef busy = open();
    ASSERT_EQ(bus.setBaudrate(busy, 125000), QELVA_SUCCESS);
    // A sender of low priority queues frames behind a busier one of higher
    // priority, then its process dies: the clock stands still, so they never
    // win the bus.
    PortRef dying = open();
    ASSERT_EQ(send(busy, 0x010, 16), QELVA_SUCCESS);
    uint32_t queued = 0;
    ASSERT_EQ(send(dying, 0x700, 8, &queued), QELVA_SUCCESS);
    ASSERT_EQ(queued, 8u);
    segment.ports[dying.index].owner.process = OTHER_PROCESS;
    memory.transport.deadProcess = OTHER_PROCESS;

    // Every other port in use: the next open needs the dead one.
    std::vector<PortRef> rest;
    for (uint32_t k = 2; k < MAX_PORTS; ++k)
        rest.push_back(open());
    PortRef again{};
    ASSERT_EQ(bus.open(0, 16, 256, again), QELVA_SUCCESS);
    EXPECT_EQ(again.index, dying.index);
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(again, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.txDiscarded, 8u);
    EXPECT_EQ(stats.txQueued, 0u);
    // A port of a live process is never taken.
    PortRef none{};
    EXPECT_EQ(bus.open(0, 16, 256, none), QELVA_INSUFFICIENT_RESOURCES);
}

TEST_F(CoreRobustness, DeadSendersQueuedFramesStillGoOutWhileNoPortIsNeeded) {
    PortRef receiver = openReceiver();
    PortRef dying = open();
    ASSERT_EQ(bus.setBaudrate(dying, 125000), QELVA_SUCCESS);
    ASSERT_EQ(send(dying, 0x700, 4), QELVA_SUCCESS);
    segment.ports[dying.index].owner.process = OTHER_PROCESS;
    memory.transport.deadProcess = OTHER_PROCESS;
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(receiver, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.handles, 2u); // not taken back while its frames wait
    EXPECT_EQ(stats.txDiscarded, 0u);
    memory.transport.now += 1000000000; // a second: every frame has had its turn
    ASSERT_EQ(bus.stats(receiver, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.handles, 1u);
    EXPECT_EQ(stats.framesOnBus, 4u);
    EXPECT_EQ(stats.txDiscarded, 0u);
}

TEST_F(CoreRobustness, CloseWaitsForQueuedFramesOrCountsThemAsDiscarded) {
    PortRef receiver = openReceiver();
    PortRef busy = open(), closing = open();
    ASSERT_EQ(bus.setBaudrate(busy, 125000), QELVA_SUCCESS);
    // Alone on the wire its frames go out while the close waits.
    ASSERT_EQ(send(closing, 0x700, 4), QELVA_SUCCESS);
    EXPECT_EQ(bus.drain(closing, 0), QELVA_SUCCESS);
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(receiver, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.framesOnBus, 4u);
    // Behind a busier sender of higher priority that keeps its queue full,
    // they are still queued when the wait ends: counted, then dropped.
    ASSERT_EQ(send(busy, 0x010, 16), QELVA_SUCCESS);
    ASSERT_EQ(send(closing, 0x700, 4), QELVA_SUCCESS);
    memory.transport.waitHook = [&] { send(busy, 0x010, 16); };
    EXPECT_EQ(bus.drain(closing, 50), QELVA_TX_TIMEOUT);
    memory.transport.waitHook = nullptr;
    EXPECT_EQ(bus.discardQueued(closing), 4u);
    ASSERT_EQ(bus.stats(receiver, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.txDiscarded, 4u);
    ASSERT_EQ(bus.close(closing), QELVA_SUCCESS);
}

// One region of the segment corrupted after the handles opened: the bus's
// next calls give QELVA_INVALID_HARDWARE (never a crash or a hang), and the
// receiver reads no frame that was not sent.
struct Corruption {
    const char *region;
    std::function<void(Segment &, uint32_t sender, uint32_t receiver)> apply;
    bool breaksSender; // the sender's calls fail (else only the receiver's ring is corrupt)
};

const Corruption CORRUPTIONS[] = {
    {"header magic", [](Segment &s, uint32_t, uint32_t) { s.header.magic = 0; }, true},
    {"header version", [](Segment &s, uint32_t, uint32_t) { s.header.version = 77; }, true},
    {"bit rate", [](Segment &s, uint32_t, uint32_t) { s.bus.bitrate = 3; }, true},
    {"controller state", [](Segment &s, uint32_t, uint32_t) { s.bus.controllerState = 0x1234; },
     true},
    {"current item",
     [](Segment &s, uint32_t, uint32_t) {
         s.bus.current.valid = 1;
         s.bus.current.sourcePort = 0xFFFFFF;
     },
     true},
    {"bus-load period", [](Segment &s, uint32_t, uint32_t) { s.bus.busloadPeriodNs = ~0ull; },
     true},
    {"transmit capacity",
     [](Segment &s, uint32_t k, uint32_t) { s.ports[k].txCapacity = 1u << 30; }, true},
    {"transmit indices",
     [](Segment &s, uint32_t k, uint32_t) { s.ports[k].txTail = s.ports[k].txHead + 100000; },
     true},
    {"receive capacity",
     [](Segment &s, uint32_t k, uint32_t) { s.ports[k].rxCapacity = 0xFFFFFFFFu; }, true},
    {"port mode", [](Segment &s, uint32_t k, uint32_t) { s.ports[k].mode = 0xFF00; }, true},
    {"filter range count",
     [](Segment &s, uint32_t k, uint32_t) { s.ports[k].filter.extendedCount = 0x7FFFFFFF; }, true},
    {"receive ring indices",
     [](Segment &s, uint32_t, uint32_t r) { s.ports[r].rxHead.store(12345); }, false},
    {"receive slots' wide marks",
     [](Segment &s, uint32_t, uint32_t r) {
         for (auto &slot : s.ports[r].rx)
             slot.wide = 0xFFFFFFFFu; // the wide slots beside are read, never past them
     },
     false},
};

TEST_F(CoreRobustness, CorruptRegionGivesAnErrorNeverACrashOrInventedFrames) {
    for (const Corruption &c : CORRUPTIONS) {
        SCOPED_TRACE(c.region);
        MemoryBus fresh;
        Bus &b = *fresh.bus;
        PortRef sender{}, receiver{};
        ASSERT_EQ(b.open(0, 16, 256, sender), QELVA_SUCCESS);
        ASSERT_EQ(b.open(0, 16, 256, receiver), QELVA_SUCCESS);
        uint32_t all[2] = {0, 0x800};
        ASSERT_EQ(filterCommand(b, receiver, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
        c.apply(*fresh.memory, sender.index, receiver.index);

        WireFrame frames[4] = {wire(0x100), wire(0x101), wire(0x102), wire(0x103)};
        uint32_t accepted = 0;
        QelvaResult sent = b.send(sender, frames, 4, accepted, 0);
        uint32_t extended[2] = {EXTENDED_ID_FLAG | 5, EXTENDED_ID_FLAG | 9};
        QelvaResult filtered = filterCommand(b, sender, QELVA_CMD_ID_ADD_DELETE, extended);
        QelvaVirtualStats stats{};
        QelvaResult counted = b.stats(sender, stats);
        if (c.breaksSender) {
            EXPECT_EQ(sent, QELVA_INVALID_HARDWARE);
            EXPECT_EQ(accepted, 0u);
            EXPECT_EQ(filtered, QELVA_INVALID_HARDWARE);
            EXPECT_EQ(counted, QELVA_INVALID_HARDWARE);
        } else {
            EXPECT_EQ(sent, QELVA_SUCCESS);
        }
        // The receiver is told its ring cannot be read, or finds what was sent.
        if (!b.ringSound(receiver.index))
            continue;
        uint32_t n = b.queued(receiver.index);
        EXPECT_LE(n, c.breaksSender ? 0u : 4u);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(b.queuedFrame(receiver.index, i).id, 0x100u + i);
    }
}

TEST_F(CoreRobustness, ReceiveRingIndicesAreCheckedBeforeAnyFrameIsRead) {
    PortRef receiver = openReceiver();
    PortRef sender = open();
    ASSERT_EQ(send(sender, 0x100, 3), QELVA_SUCCESS);
    EXPECT_TRUE(bus.ringSound(receiver.index));
    Port &port = segment.ports[receiver.index];
    uint32_t tail = static_cast<uint32_t>(port.rxTailSeq.load());
    port.rxHead.store(tail + 1); // behind the tail: 2^32 - 1 frames to read
    EXPECT_FALSE(bus.ringSound(receiver.index));
    port.rxHead.store(tail - 300); // more than the ring holds
    EXPECT_FALSE(bus.ringSound(receiver.index));
    port.rxHead.store(tail - 3);
    EXPECT_TRUE(bus.ringSound(receiver.index));
}

} // namespace
} // namespace qelva::test
