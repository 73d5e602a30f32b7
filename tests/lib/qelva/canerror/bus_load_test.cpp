/*
 * Checks the bus load percentage, which is worked out from the difference between two successive
 * samples of timestamp and bit count. The sequence tests feed events through one EventFormatState,
 * where an accepted event leaves its sample for the next, so the order of the feeds matters. The
 * arithmetic tests call busLoadPercent directly. They compare it with the plain formula where that
 * cannot wrap, with worked results where it does, and with 128-bit arithmetic where the compiler
 * offers it.
 */
#include "event_support.h"
#include "qelva/canerror/canerror.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

constexpr uint64_t SECOND = 1000000; // timestamp ticks of a 1 MHz clock

// A sequence of bus-load events on one state, 1 MHz ticks, 1 Mbit/s bus.
class BusLoadSequence : public ::testing::Test {
  protected:
    EventFormatState state = makeState(SECOND, 1000000);

    // The timestamp travels in the state and the bit count in the event, so both have to be set
    // for one sample.
    EventText feed(uint64_t ts, uint64_t bits) {
        state.ts = ts;
        return formatEvent(busLoadEvent(bits), state);
    }
};

TEST_F(BusLoadSequence, LoadOfOneSecondRoundsHalfUp) {
    // In one second at 1 Mbit/s one percent is 10000 bits: 244999 bits are 24.4999% and give 24,
    // 245000 are 24.5% and give 25. Anything above 100 is capped.
    struct Case {
        uint64_t bits;
        const char *text;
    } const cases[] = {
        {250000, "Busload 25%"},   {244999, "Busload 24%"},   {245000, "Busload 25%"},
        {5000, "Busload 1%"},      {4999, "Busload 0%"},      {0, "Busload 0%"},
        {1000000, "Busload 100%"}, {1005000, "Busload 100%"}, {2000000, "Busload 100%"},
    };
    for (const Case &c : cases) {
        // A zero ts_last means no previous sample, so each row starts afresh although bits_last
        // still holds the count of the row before.
        state.ts_last = 0;
        EventText first = feed(7 * SECOND, 1000);
        EXPECT_EQ(first.text, "First Busload event");
        EXPECT_EQ(first.result, 0u);
        EventText second = feed(8 * SECOND, 1000 + c.bits);
        EXPECT_EQ(second.text, c.text) << c.bits;
        EXPECT_EQ(second.result, 0u);
        EXPECT_EQ(state.ts_last, 8 * SECOND);
        EXPECT_EQ(state.bits_last, 1000 + c.bits);
    }
}

TEST_F(BusLoadSequence, OutOfOrderSamplesReplaceThePreviousOne) {
    feed(5 * SECOND, 100000);
    // Equal timestamps count as out of order, as no time has passed to measure over. The text
    // reports the error while the result stays 0.
    EventText same = feed(5 * SECOND, 200000);
    EXPECT_EQ(same.text, "Busload-Error! ts_last>=ts");
    EXPECT_EQ(same.result, 0u);
    EXPECT_EQ(state.bits_last, 200000u);

    EventText earlier = feed(4 * SECOND, 300000);
    EXPECT_EQ(earlier.text, "Busload-Error! ts_last>=ts");
    EXPECT_EQ(state.ts_last, 4 * SECOND);

    // Time moves on from 4 to 5 seconds here, so only the bit count, one below the stored 300000,
    // can cause the error.
    EventText fewerBits = feed(5 * SECOND, 299999);
    EXPECT_EQ(fewerBits.text, "Busload-Error! bits_last>=bits");
    EXPECT_EQ(fewerBits.result, 0u);
    EXPECT_EQ(state.ts_last, 5 * SECOND);
    EXPECT_EQ(state.bits_last, 299999u);

    // The next load is measured from the sample the error text stored.
    EXPECT_EQ(feed(6 * SECOND, 299999 + 500000).text, "Busload 50%");
}

TEST_F(BusLoadSequence, MissingInputsKeepThePreviousSample) {
    feed(5 * SECOND, 100000);
    // The last two rows spoil several inputs at once and so fix the order of the checks:
    // timestamp, then its frequency, then the bit rate.
    struct Case {
        const char *text;
        void (*spoil)(EventFormatState &);
    } const cases[] = {
        {"Invalid timestamp", [](EventFormatState &s) { s.ts = 0; }},
        {"Invalid timestamp freq", [](EventFormatState &s) { s.ts_freq = 0; }},
        {"Invalid numerical baudrate", [](EventFormatState &s) { s.baudrate = 0; }},
        {"Invalid timestamp", [](EventFormatState &s) { s.ts = 0, s.ts_freq = 0, s.baudrate = 0; }},
        {"Invalid timestamp freq", [](EventFormatState &s) { s.ts_freq = 0, s.baudrate = 0; }},
    };
    for (const Case &c : cases) {
        // Each row spoils its own copy, so faults do not add up. The copy is otherwise a good
        // sample one second later, which leaves the spoilt field as the only reason to refuse it.
        EventFormatState spoilt = state;
        spoilt.ts = 6 * SECOND;
        c.spoil(spoilt);
        EventText got = formatEvent(busLoadEvent(900000), spoilt);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.result, 87u);
        EXPECT_EQ(spoilt.ts_last, 5 * SECOND) << c.text;
        EXPECT_EQ(spoilt.bits_last, 100000u) << c.text;
    }
    // Without a previous sample the missing bit rate is still reported first.
    EventFormatState fresh = makeState(SECOND, 0);
    fresh.ts = SECOND;
    EXPECT_EQ(formatEvent(busLoadEvent(1), fresh).text, "Invalid numerical baudrate");
    EXPECT_EQ(fresh.ts_last, 0u);
}

TEST_F(BusLoadSequence, ABitRateEventSuppliesTheBusRate) {
    // Bytes 4 to 7 of the bit rate event, 20 A1 07 00, are 0x0007A120 in little-endian order,
    // which is 500000. The refused sample before it is not stored, so the next one still counts as
    // the first. Then 250000 bits in two seconds are 125000 bit/s, a quarter of the rate.
    state.baudrate = 0;
    EXPECT_EQ(feed(SECOND, 0).text, "Invalid numerical baudrate");
    EXPECT_EQ(
        formatEvent(makeEvent(0x40000001, 8, {0x02, 0, 0, 0, 0x20, 0xA1, 0x07, 0}), state).text,
        "Baudrate 0x00000002 (500000 baud)");
    EXPECT_EQ(feed(SECOND, 0).text, "First Busload event");
    EXPECT_EQ(feed(3 * SECOND, 250000).text, "Busload 25%");
}

TEST_F(BusLoadSequence, CountsAndTimestampsThatWrapAreDifferences) {
    // This is 2^64 - 100000, so one second later the timestamp has wrapped to 900000 and the bit
    // count to 230000. Both are smaller than the stored values and still must not be taken for out
    // of order.
    uint64_t nearEnd = std::numeric_limits<uint64_t>::max() - 99999;
    feed(nearEnd, nearEnd);
    // Both the timestamp and the bit count pass 2^64: the differences count.
    EXPECT_EQ(feed(nearEnd + SECOND, nearEnd + 330000).text, "Busload 33%");
}

// The load as the plain formula gives it in wrapping 64- and 32-bit steps.
uint32_t wrappingLoad(uint64_t tsFreq, uint64_t bits, uint64_t ticks, uint32_t baudrate) {
    // Unsigned arithmetic drops everything above 2^64 here, and the cast below drops everything
    // above 2^32.
    uint64_t product = tsFreq * bits * 100;
    uint32_t measured = uint32_t(product / ticks);
    // Adding half the divisor rounds half up; this sum is a 32-bit one and can wrap as well.
    uint32_t load = (measured + baudrate / 2) / baudrate;
    return load > 100 ? 100 : load;
}

// Tells whether any step of wrappingLoad would lose bits. The order keeps the check itself from
// wrapping: each product is formed only after a division has shown that it fits, and the last sum
// only after measured is known to fit 32 bits. The test for zero bits avoids dividing by zero.
bool formulaWraps(uint64_t tsFreq, uint64_t bits, uint64_t ticks, uint32_t baudrate) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    if (bits != 0 && tsFreq > MAX / bits)
        return true;
    if (tsFreq * bits > MAX / 100)
        return true;
    uint64_t measured = tsFreq * bits * 100 / ticks;
    return measured > 0xFFFFFFFFu || measured + baudrate / 2 > 0xFFFFFFFFu;
}

TEST(BusLoadArithmetic, InputsThatDoNotWrapGiveThePlainFormula) {
    // A fixed seed repeats the same inputs on every run.
    std::mt19937_64 random(20240601);
    int checked = 0;
    while (checked < 200000) {
        uint64_t tsFreq = 1 + random() % 100000000;
        uint64_t ticks = 1 + random() % (tsFreq * 100);
        uint32_t baudrate = uint32_t(1 + random() % 10000000);
        // Up to twice what the bus can carry in the time, rounded up to whole seconds, so both
        // partial and capped loads turn up.
        uint64_t bits = random() % (uint64_t(baudrate) * 2 * (ticks / tsFreq + 1));
        if (formulaWraps(tsFreq, bits, ticks, baudrate))
            continue;
        ++checked;
        ASSERT_EQ(qelva::canerror::busLoadPercent(tsFreq, bits, ticks, baudrate),
                  wrappingLoad(tsFreq, bits, ticks, baudrate))
            << tsFreq << " " << bits << " " << ticks << " " << baudrate;
    }
}

struct WrapCase {
    const char *intent;
    uint64_t tsFreq;
    uint64_t bits;
    uint64_t ticks;
    uint32_t baudrate;
    uint32_t load;
};

// Loads are worked by hand. In the first row 1800000000 bits in 3600 seconds are 500000 bit/s,
// half of the bus rate. In the third the scaled rate 4319967300 loses 2^32 and becomes 25000004,
// which would read as 25% instead of the capped 100%.
const WrapCase WRAP_CASES[] = {
    {"an hour of half load on a 1 GHz clock", 1000000000, 1800000000, 3600000000000, 1000000, 50},
    {"five minutes of heavy load", 1000000000, 297000000, 300000000000, 1000000, 99},
    {"measured rate beyond 2^32 / 100", 1000000, 43199673, 1000000, 1000000, 100},
    {"sum with half the bit rate beyond 2^32", 1, 0x90000000u, 100, 0xFFFFFFFFu, 1},
    {"products far beyond 128 bits", 0xFFFFFFFFFFFFFFFFu, 0x7FFFFFFFFFFFFFFFu, 1, 1000000, 100},
    {"exact half of 2^21", uint64_t(1) << 40, uint64_t(1) << 40, uint64_t(1) << 60, 1u << 21, 50},
    {"ten hours, tiny load", 1000000000, 360000000, 36000000000000, 1000000, 1},
    {"a year of quarter load, 1 GHz clock", 1000000000, 31536000ull * 250000,
     31536000ull * 1000000000, 1000000, 25},
};

TEST(BusLoadArithmetic, InputsThatWrapGiveTheTrueLoad) {
    for (const WrapCase &c : WRAP_CASES) {
        // These first two checks test the row itself: it must leave the formula's range and get a
        // wrong answer from it, or it would prove nothing.
        ASSERT_TRUE(formulaWraps(c.tsFreq, c.bits, c.ticks, c.baudrate)) << c.intent;
        EXPECT_NE(wrappingLoad(c.tsFreq, c.bits, c.ticks, c.baudrate), c.load)
            << c.intent << ": the wrapping formula would have been right";
        EXPECT_EQ(qelva::canerror::busLoadPercent(c.tsFreq, c.bits, c.ticks, c.baudrate), c.load)
            << c.intent;
    }
}

TEST(BusLoadArithmetic, TheEventTextShowsTheTrueLoad) {
    EventFormatState state = makeState(1000000000, 1000000);
    state.ts = 1000;
    formatEvent(busLoadEvent(5), state);
    state.ts = 1000 + 3600000000000;
    EXPECT_EQ(formatEvent(busLoadEvent(5 + 1800000000), state).text, "Busload 50%");
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has a 128-bit type it serves as an independent oracle.
TEST(BusLoadArithmetic, RandomWrappingInputsMatchWideArithmetic) {
    std::mt19937_64 random(77);
    for (int round = 0; round < 200000; ++round) {
        // The shift leaves fewer than 57 bits, bits has at most 63 and the factor 100 needs 7,
        // together below 128. Random shifts also spread the values over all magnitudes, and a
        // frequency shifted down to zero is skipped.
        uint64_t tsFreq = random() >> (7 + random() % 57); // keeps the oracle below 2^128
        uint64_t bits = (random() >> 1) >> (random() % 63);
        uint64_t ticks = 1 + ((random() >> 1) >> (random() % 63));
        uint32_t baudrate = uint32_t(1 + (random() >> 33) % 0xFFFFFFFEu);
        if (tsFreq == 0)
            continue;
        unsigned __int128 measured = (unsigned __int128)tsFreq * bits * 100 / ticks;
        unsigned __int128 load = (measured + baudrate / 2) / baudrate;
        uint32_t expected = load > 100 ? 100 : uint32_t(load);
        ASSERT_EQ(qelva::canerror::busLoadPercent(tsFreq, bits, ticks, baudrate), expected)
            << tsFreq << " " << bits << " " << ticks << " " << baudrate;
    }
}
#endif

} // namespace
