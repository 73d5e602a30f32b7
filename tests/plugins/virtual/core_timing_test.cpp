// The bus core with a bit rate, over an in-memory segment and a clock the
// test controls: arbitration among waiting senders, when each frame is
// received, the transmit queue and its timeout, bus-load events against the
// exact load, and memory speed without a bit rate.
#include "memory_transport.h"
#include "ring_slots.h"
#include "wire_bits.h"

#include "qelva.h"
#include "shared_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qelva::test {
namespace {

using qelva::virtual_bus::Bus;
using qelva::virtual_bus::PortRef;
using qelva::virtual_bus::WireFrame;

constexpr uint32_t RATE = 500000; // 2000 ns a bit
constexpr int64_t NS_PER_BIT = 1000000000 / RATE;

WireFrame wire(uint32_t id, uint32_t counter = 0, uint8_t len = 8) {
    WireFrame frame{};
    frame.id = id;
    frame.len = len;
    std::memcpy(frame.data, &counter, sizeof counter);
    return frame;
}

// Bits on the wire as the library renders the frame, plus the intermission.
int64_t wireBits(const WireFrame &frame) {
    FrameRecord record{};
    record.id = frame.id;
    record.len = frame.len;
    std::memcpy(record.data, frame.data, 8);
    FrameBitImage image{};
    EXPECT_EQ(canFormatFrame(&record, &image, 0), QELVA_SUCCESS);
    return image.bitCount + 3;
}

class CoreTiming : public ::testing::Test {
  protected:
    MemoryBus memory;
    Bus &bus = *memory.bus;
    int64_t &now = memory.transport.now;

    PortRef open(uint32_t txQueue = 16, uint32_t rxQueue = 256) {
        PortRef port{};
        EXPECT_EQ(bus.open(0, txQueue, rxQueue, port), QELVA_SUCCESS);
        return port;
    }
    PortRef openReceiver() {
        PortRef port = open();
        uint32_t all[2] = {0, 0x800};
        EXPECT_EQ(filterCommand(bus, port, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
        uint32_t events[2] = {EVENT_ID_FIRST, 0x100};
        EXPECT_EQ(filterCommand(bus, port, QELVA_CMD_ID_REGION, events), QELVA_SUCCESS);
        return port;
    }
    // Sends without waiting; the number the queue took.
    uint32_t send(PortRef port, std::vector<WireFrame> frames,
                  QelvaResult expected = QELVA_SUCCESS) {
        uint32_t accepted = 0;
        EXPECT_EQ(bus.send(port, frames.data(), static_cast<uint32_t>(frames.size()), accepted, 0),
                  expected);
        return accepted;
    }
    std::vector<WireFrame> received(PortRef port) {
        bus.advance();
        std::vector<WireFrame> frames;
        uint32_t n = bus.queued(port.index);
        for (uint32_t i = 0; i < n; ++i)
            frames.push_back(bus.queuedFrame(port.index, i));
        bus.consume(port.index, n);
        return frames;
    }
    std::vector<WireFrame> receivedFrames(PortRef port) {
        std::vector<WireFrame> frames;
        for (const WireFrame &frame : received(port))
            if (!QELVA_IS_EVENT_ID(frame.id))
                frames.push_back(frame);
        return frames;
    }
    void setRate(PortRef port, uint32_t rate = RATE) {
        ASSERT_EQ(bus.setBaudrate(port, rate), QELVA_SUCCESS);
    }
};

TEST_F(CoreTiming, LowestIdentifierWinsAndFramesArriveWhenTheirTransmissionEnds) {
    PortRef receiver = openReceiver();
    PortRef a = open(), b = open(), c = open();
    setRate(a);
    received(receiver); // the bit-rate event
    int64_t start = now;
    WireFrame fa = wire(0x300, 1), fb = wire(0x100, 2), fc = wire(0x050, 3);
    send(a, {fa}); // the wire is idle: it goes at once
    now += 1000;
    send(b, {fb}); // both wait for the wire
    now += 1000;
    send(c, {fc});
    int64_t endA = start + wireBits(fa) * NS_PER_BIT;
    int64_t endC = endA + wireBits(fc) * NS_PER_BIT;
    int64_t endB = endC + wireBits(fb) * NS_PER_BIT;

    now = endA - 1;
    EXPECT_TRUE(receivedFrames(receiver).empty());
    now = endA;
    auto first = receivedFrames(receiver);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, 0x300u);
    EXPECT_EQ(first[0].timestamp, static_cast<uint64_t>(endA / 1000));
    now = endB;
    auto rest = receivedFrames(receiver);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].id, 0x050u); // arbitration: the lower identifier went first
    EXPECT_EQ(rest[0].timestamp, static_cast<uint64_t>(endC / 1000));
    EXPECT_EQ(rest[1].id, 0x100u);
    EXPECT_EQ(rest[1].timestamp, static_cast<uint64_t>(endB / 1000));
}

TEST_F(CoreTiming, ArbitrationOrdersStandardBeforeExtendedOfTheSameBase) {
    PortRef receiver = openReceiver();
    uint32_t all[2] = {EXTENDED_ID_FLAG, 0x20000000};
    ASSERT_EQ(filterCommand(bus, receiver, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
    PortRef blocker = open(), x = open(), s = open(), r = open();
    setRate(blocker);
    send(blocker, {wire(0x7FF)}); // alone on the idle wire
    now += 1000;
    // Waiting together: extended 0x123 << 18, standard 0x123, remote 0x123, standard 0x124.
    send(x, {wire(EXTENDED_ID_FLAG | (0x123u << 18))});
    send(r, {wire(0x123, 0, REMOTE_FLAG | 8)});
    send(s, {wire(0x124), wire(0x123)});
    now += 10000000;
    auto frames = receivedFrames(receiver);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].id, 0x7FFu);
    EXPECT_EQ(frames[1].id, 0x123u); // the remote frame: the data frame is still behind 0x124
    EXPECT_EQ(frames[1].len & REMOTE_FLAG, REMOTE_FLAG);
    EXPECT_EQ(frames[2].id, EXTENDED_ID_FLAG | (0x123u << 18));
    EXPECT_EQ(frames[3].id, 0x124u); // a sender's queue is first in, first out
    EXPECT_EQ(frames[4].id, 0x123u);
}

TEST_F(CoreTiming, FullTransmitQueueWaitsUpToItsTimeout) {
    PortRef receiver = openReceiver();
    PortRef sender = open(2);
    constexpr uint32_t SLOW = 10000; // 100 us a bit: a frame takes about 11 ms
    setRate(sender, SLOW);
    WireFrame f = wire(0x10);
    int64_t frameNs = wireBits(f) * 100000;
    // Two fit; the third finds no room and no time to wait.
    EXPECT_EQ(send(sender, {f, f, f}, QELVA_TX_TIMEOUT), 2u);
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(sender, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.txQueued, 2u);
    EXPECT_EQ(stats.txCapacity, 2u);

    // Waiting 5 ms, less than a frame's time: still no room, and the wait took its time.
    int64_t start = now;
    uint32_t accepted = 0;
    std::vector<WireFrame> more = {f};
    EXPECT_EQ(bus.send(sender, more.data(), 1, accepted, 5), QELVA_TX_TIMEOUT);
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(now, start + 5000000);
    // Waiting long enough: the first frame leaves the queue and this one joins.
    EXPECT_EQ(bus.send(sender, more.data(), 1, accepted, 1000), QELVA_SUCCESS);
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(now, start + frameNs);
    now = start + 3 * frameNs;
    EXPECT_EQ(receivedFrames(receiver).size(), 3u);
}

TEST_F(CoreTiming, BusLoadEventsCarryTheExactBitCount) {
    PortRef receiver = openReceiver();
    PortRef sender = open(64);
    setRate(sender);
    received(receiver);
    constexpr uint32_t PERIOD_MS = 10;
    ASSERT_EQ(bus.setBusloadPeriod(sender, PERIOD_MS), QELVA_SUCCESS);
    int64_t start = now;
    // 30 frames back to back from the start, then silence.
    std::vector<WireFrame> frames;
    int64_t totalBits = 0;
    std::vector<int64_t> ends;
    for (uint32_t i = 0; i < 30; ++i) {
        frames.push_back(wire(0x100 + i, i * 0x01010101u));
        totalBits += wireBits(frames.back());
        ends.push_back(start + totalBits * NS_PER_BIT);
    }
    EXPECT_EQ(send(sender, frames), 30u);
    now = start + 5 * PERIOD_MS * 1000000;
    std::vector<WireFrame> events;
    for (const WireFrame &frame : received(receiver))
        if (frame.id == EVENT_BUSLOAD)
            events.push_back(frame);
    ASSERT_EQ(events.size(), 5u);

    EventFormatState state{};
    state.ts_freq = 1000000;
    state.baudrate = RATE;
    uint64_t previousBits = 0;
    for (size_t k = 0; k < events.size(); ++k) {
        int64_t at = start + static_cast<int64_t>(k + 1) * PERIOD_MS * 1000000;
        EXPECT_EQ(events[k].timestamp, static_cast<uint64_t>(at / 1000));
        // Bits on the wire by then: the busy time, a bit every 2000 ns.
        int64_t busy = std::min(at, start + totalBits * NS_PER_BIT) - start;
        uint64_t bits = 0;
        std::memcpy(&bits, events[k].data, 8);
        EXPECT_EQ(bits, static_cast<uint64_t>(busy / NS_PER_BIT)) << "event " << k;
        FrameRecord record{};
        record.id = events[k].id;
        record.len = events[k].len;
        std::memcpy(record.data, events[k].data, 8);
        state.ts = events[k].timestamp;
        char text[64];
        ASSERT_EQ(canFormatEvent(&record, &state, text, sizeof text), QELVA_SUCCESS);
        if (k > 0) {
            uint64_t percent =
                ((bits - previousBits) * 100 * 2 + RATE / 100) /
                (2 * RATE / 100); // bits per period over bits a period holds, rounded
            EXPECT_EQ(std::string(text), "Busload " + std::to_string(percent) + "%") << k;
        }
        previousBits = bits;
    }
}

TEST_F(CoreTiming, WithoutABitRateFramesPassAtOnceWithTheirSendTime) {
    PortRef receiver = openReceiver();
    PortRef sender = open(2);
    std::vector<WireFrame> frames(10, wire(0x42));
    EXPECT_EQ(send(sender, frames), 10u); // no wire, so no queue fills
    auto got = receivedFrames(receiver);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[9].timestamp, static_cast<uint64_t>(now / 1000));
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(sender, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.framesOnBus, 10u);
    EXPECT_EQ(stats.bitsOnBus, static_cast<uint64_t>(10 * wireBits(frames[0])));
    EXPECT_EQ(stats.bitrate, 0u);
}

TEST_F(CoreTiming, ARateChangeIsAnEventAndRatesOutsideTheRangeAreRefused) {
    PortRef receiver = openReceiver();
    setRate(receiver, 250000);
    auto events = received(receiver);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, EVENT_BITRATE);
    FrameRecord record{};
    record.id = events[0].id;
    record.len = events[0].len;
    std::memcpy(record.data, events[0].data, 8);
    EventFormatState state{};
    char text[64];
    ASSERT_EQ(canFormatEvent(&record, &state, text, sizeof text), QELVA_SUCCESS);
    EXPECT_STREQ(text, "Baudrate 0x0003d090 (250000 baud)");
    EXPECT_EQ(state.baudrate, 250000u);
    setRate(receiver, 250000); // the same rate: no event
    EXPECT_TRUE(received(receiver).empty());
    for (uint32_t bad : {0u, 999u, 10000001u, 0x3FFFFFFFu})
        EXPECT_EQ(bus.setBaudrate(receiver, bad), QELVA_INVALID_PARAMETER) << bad;
    setRate(receiver, NO_BAUDRATE);
    EXPECT_EQ(received(receiver).size(), 1u);
}

// A holder that died while it put a frame on the bus: it had recorded the
// frame as the current item and delivered it to the first receiver only.
// The next holder delivers it to the others, not twice to the first, and
// takes it out of the sender's queue once.
TEST_F(CoreTiming, TheNextHolderFinishesWhatADeadHolderWasPuttingOnTheBus) {
    PortRef first = openReceiver(), second = openReceiver();
    PortRef sender = open();
    setRate(sender, 1000000);
    received(first);
    received(second);
    WireFrame f = wire(0x77, 5), g = wire(0x78, 6);
    send(sender, {f});
    now += 1000;
    send(sender, {g}); // waits behind f

    // Half way through the death: f recorded and given to the first receiver.
    qelva::virtual_bus::Segment &segment = *memory.memory;
    qelva::virtual_bus::Port &port = segment.ports[sender.index];
    qelva::virtual_bus::CurrentItem &item = segment.bus.current;
    item.sourcePort = sender.index;
    item.txSerial = port.tx[port.txHead % qelva::virtual_bus::TX_CAPACITY_MAX].serial;
    item.seq = segment.bus.seq + 1;
    item.frame = port.tx[port.txHead % qelva::virtual_bus::TX_CAPACITY_MAX].frame;
    item.frame.timestamp = 4242;
    item.valid = 1;
    qelva::virtual_bus::Port &early = segment.ports[first.index];
    uint64_t tailSeq = early.rxTailSeq.load();
    qelva::virtual_bus::storeInRing(
        early, static_cast<uint32_t>(tailSeq) % qelva::virtual_bus::RX_CAPACITY_MAX, item.frame);
    early.rxTailSeq.store((item.seq << 32) | (static_cast<uint32_t>(tailSeq) + 1));

    memory.transport.holderDied = true;
    now += 10000000; // long enough for g as well
    auto atFirst = receivedFrames(first), atSecond = receivedFrames(second);
    ASSERT_EQ(atFirst.size(), 2u);
    ASSERT_EQ(atSecond.size(), 2u);
    for (const auto &frames : {atFirst, atSecond}) {
        EXPECT_EQ(frames[0].id, 0x77u);
        EXPECT_EQ(frames[0].timestamp, 4242u);
        EXPECT_EQ(frames[1].id, 0x78u);
    }
    QelvaVirtualStats stats{};
    ASSERT_EQ(bus.stats(sender, stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.txQueued, 0u);
    EXPECT_EQ(stats.framesOnBus, 2u);
}

// At memory speed the statistics count every frame's own bits, whatever a
// batch holds: runs of equal frames, and frames that differ from the one
// before only in what changes their stuff bits.
TEST_F(CoreTiming, MemorySpeedCountsEachFramesOwnBitsInEveryBatch) {
    auto data = [](uint32_t id, uint8_t len, uint8_t fill, uint8_t flags = 0) {
        WireFrame frame = wire(id, 0, len);
        frame.flags = flags;
        std::memset(frame.data, fill, sizeof frame.data);
        return frame;
    };
    WireFrame fdZeros = data(0x300, 15, 0x00, FRAMEX_FLAG_EXTENDED_LENGTH);
    WireFrame fdLastByte = fdZeros;
    fdLastByte.data[63] = 0xA5; // beyond the classic eight bytes
    struct Batch {
        const char *what;
        std::vector<WireFrame> frames;
    };
    const Batch batches[] = {
        {"equal frames", std::vector<WireFrame>(40, data(0x123, 8, 0x00))},
        {"data that stuffs differently",
         {data(0x123, 8, 0x00), data(0x123, 8, 0xFF), data(0x123, 8, 0x55), data(0x123, 8, 0x00),
          data(0x123, 8, 0x0F), data(0x123, 8, 0x0F)}},
        {"lengths, remote, identifiers",
         {data(0x123, 8, 0x00), data(0x123, 2, 0x00), data(0x123, 2 | REMOTE_FLAG, 0x00),
          data(0x124, 2, 0x00), data(EXTENDED_ID_FLAG | 0x124, 2, 0x00), data(0x124, 2, 0x00)}},
        {"extended data length", {fdZeros, fdZeros, fdLastByte, fdLastByte, fdZeros}},
    };
    PortRef receiver = openReceiver();
    PortRef sender = open(64);
    uint64_t expected = 0;
    for (const Batch &batch : batches) {
        SCOPED_TRACE(batch.what);
        size_t admitted = 0; // the receiver takes the 11-bit identifiers
        for (const WireFrame &frame : batch.frames) {
            expected += frame.flags ? qelva::kit::bitsOnBusOf(frame) : wireBits(frame);
            admitted += (frame.id & EXTENDED_ID_FLAG) ? 0 : 1;
        }
        EXPECT_EQ(send(sender, batch.frames), batch.frames.size());
        EXPECT_EQ(receivedFrames(receiver).size(), admitted);
        QelvaVirtualStats stats{};
        ASSERT_EQ(bus.stats(sender, stats), QELVA_SUCCESS);
        EXPECT_EQ(stats.bitsOnBus, expected);
    }
}

// A receive slot keeps a frame's first bytes and, only when any is set, the
// rest: every data byte crosses (an X record's beyond the classic eight, a
// lone last byte, a classic frame's bytes past its length), and a slot used
// again shows nothing of the frame it held before.
TEST_F(CoreTiming, EveryDataByteCrossesTheRingAndAReusedSlotKeepsNothingOfItsLastFrame) {
    auto filled = [](uint32_t id, uint8_t len, uint8_t flags, uint8_t fill, size_t bytes) {
        WireFrame frame = wire(id, 0, len);
        frame.flags = flags;
        std::memset(frame.data, fill, bytes);
        return frame;
    };
    WireFrame lastByteOnly = filled(0x103, 15, FRAMEX_FLAG_EXTENDED_LENGTH, 0, 0);
    lastByteOnly.data[63] = 0x5A;
    WireFrame firstWideByte = filled(0x104, 9, FRAMEX_FLAG_EXTENDED_LENGTH, 0, 0);
    firstWideByte.data[8] = 0x01;
    const WireFrame kinds[] = {
        filled(0x100, 8, 0, 0xC3, 8),                             // classic, all eight bytes
        filled(0x101, 2, 0, 0x77, 8),                             // bytes past its length
        filled(0x102, 15, FRAMEX_FLAG_EXTENDED_LENGTH, 0xE1, 64), // every byte set
        lastByteOnly,
        firstWideByte,
        filled(0x105, 0, 0, 0, 0), // nothing set at all
    };
    constexpr uint32_t KINDS = sizeof kinds / sizeof kinds[0];
    PortRef receiver = open(16, qelva::virtual_bus::RX_CAPACITY_MAX);
    uint32_t all[2] = {0, 0x800};
    ASSERT_EQ(filterCommand(bus, receiver, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
    PortRef sender = open(qelva::virtual_bus::TX_CAPACITY_MAX);
    // Twice round the ring: each slot holds a frame of one kind, then of another.
    constexpr uint32_t FRAMES = 2 * qelva::virtual_bus::RX_CAPACITY_MAX;
    constexpr uint32_t BATCH = qelva::virtual_bus::TX_CAPACITY_MAX;
    uint32_t mismatches = 0;
    for (uint32_t first = 0; first < FRAMES; first += BATCH) {
        std::vector<WireFrame> batch;
        for (uint32_t i = first; i < first + BATCH; ++i)
            batch.push_back(kinds[(i + i / qelva::virtual_bus::RX_CAPACITY_MAX) % KINDS]);
        ASSERT_EQ(send(sender, batch), BATCH);
        std::vector<WireFrame> got = received(receiver);
        ASSERT_EQ(got.size(), BATCH);
        for (uint32_t i = 0; i < BATCH; ++i) {
            const WireFrame &sent = batch[i], &came = got[i];
            bool same = came.id == sent.id && came.len == sent.len && came.flags == sent.flags &&
                        std::memcmp(came.data, sent.data, sizeof sent.data) == 0;
            if (!same && ++mismatches <= 3)
                ADD_FAILURE() << "frame " << first + i << " (id 0x" << std::hex << sent.id
                              << ") changed in the ring";
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// A receiver that reads less than comes keeps what its ring holds, in order,
// and loses only the newest frames that find it full (counted, reported
// once), at memory speed and on the wire alike.
TEST_F(CoreTiming, ALaggingReceiverKeepsWhatItsRingHoldsAndCountsTheRest) {
    struct Step {
        uint32_t send, read;
    };
    const Step steps[] = {{10, 0}, {5, 3}, {4, 0}, {1, 16}, {20, 2}, {3, 15}, {16, 16}, {17, 17}};
    for (uint32_t rate : {0u, RATE}) {
        SCOPED_TRACE(rate ? "on the wire" : "at memory speed");
        MemoryBus fresh;
        Bus &b = *fresh.bus;
        PortRef sender{}, receiver{};
        ASSERT_EQ(b.open(0, 32, 0, sender), QELVA_SUCCESS);
        ASSERT_EQ(b.open(0, 16, 16, receiver), QELVA_SUCCESS);
        uint32_t all[2] = {0, 0x800};
        ASSERT_EQ(filterCommand(b, receiver, QELVA_CMD_ID_REGION, all), QELVA_SUCCESS);
        if (rate) {
            ASSERT_EQ(b.setBaudrate(sender, rate), QELVA_SUCCESS);
        }
        uint32_t sent = 0, lost = 0, next = 0;
        std::vector<uint32_t> ring; // the counters the receiver should find, oldest first
        for (const Step &step : steps) {
            std::vector<WireFrame> frames;
            for (uint32_t i = 0; i < step.send; ++i)
                frames.push_back(wire(0x100, sent + i));
            uint32_t accepted = 0;
            ASSERT_EQ(b.send(sender, frames.data(), step.send, accepted, 0), QELVA_SUCCESS);
            ASSERT_EQ(accepted, step.send);
            fresh.transport.now += 10000000; // every frame's transmission has ended
            b.advance();
            for (uint32_t i = 0; i < step.send; ++i, ++sent) {
                if (ring.size() < 16)
                    ring.push_back(sent);
                else
                    ++lost;
            }
            ASSERT_EQ(b.queued(receiver.index), ring.size());
            EXPECT_EQ(b.dropped(receiver.index), lost);
            uint32_t n = std::min<uint32_t>(step.read, static_cast<uint32_t>(ring.size()));
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t counter = 0;
                std::memcpy(&counter, b.queuedFrame(receiver.index, i).data, sizeof counter);
                EXPECT_EQ(counter, ring[i]);
            }
            b.consume(receiver.index, n);
            ring.erase(ring.begin(), ring.begin() + n);
            next += n;
        }
        EXPECT_EQ(next + lost + ring.size(), sent);
        EXPECT_EQ(b.takeLossReport(receiver.index), lost != 0);
    }
}

// A reader about to sleep counts itself a waiter before its last look at the
// ring; frames change its word only then, and a reader whose ring holds
// frames never sleeps, whether or not its word changed.
TEST_F(CoreTiming, FramesWakeASleepingReaderAndNeverLetOneWithFramesSleep) {
    PortRef receiver = openReceiver();
    PortRef sender = open();
    qelva::virtual_bus::WaitWord &word = bus.receiveWord(receiver.index);
    int waits = 0;
    memory.transport.waitHook = [&] { ++waits; };
    uint32_t observed = word.value.load();
    EXPECT_EQ(send(sender, {wire(0x10)}), 1u);
    bus.waitOn(word, receiver.index, observed, now + 1000000);
    EXPECT_EQ(waits, 0) << "a reader with frames queued slept";
    bus.consume(receiver.index, 1);

    // An empty ring and an unchanged word: the reader sleeps until the deadline.
    observed = word.value.load();
    bus.waitOn(word, receiver.index, observed, now + 1000000);
    EXPECT_EQ(waits, 1);

    // A sleeper (counted as a waiter) is woken: its word changes.
    word.waiters.fetch_add(1);
    observed = word.value.load();
    EXPECT_EQ(send(sender, {wire(0x11)}), 1u);
    EXPECT_NE(word.value.load(), observed);
    word.waiters.fetch_sub(1);
    memory.transport.waitHook = nullptr;
}

} // namespace
} // namespace qelva::test
