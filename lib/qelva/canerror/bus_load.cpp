// The bus-load percentage in exact integer arithmetic. The measured bit rate
// times 100 is tsFreq * bits * 100 / ticks, a product of up to 135 bits, so it
// is taken apart: tsFreq * bits as a 128-bit product X = Q * ticks + R, and
// then floor(100 * X / ticks) = 100 * Q + floor(100 * R / ticks). Written with
// 64-bit halves, as 32-bit targets have no 128-bit type.
#include "canerror.h"

namespace qelva::canerror {

namespace {

struct Wide {
    uint64_t high;
    uint64_t low;
};

Wide multiply(uint64_t a, uint64_t b) {
    uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
    uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
    uint64_t lowLow = aLow * bLow;
    uint64_t lowHigh = aLow * bHigh;
    uint64_t highLow = aHigh * bLow;
    uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
    uint64_t low = (middle << 32) | (lowLow & 0xFFFFFFFFu);
    uint64_t high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    return {high, low};
}

// Quotient and remainder of a 128-bit number by a non-zero 64-bit divisor,
// one quotient bit at a time.
Wide divide(Wide dividend, uint64_t divisor, uint64_t *remainder) {
    Wide quotient{0, 0};
    uint64_t rest = 0;
    for (int bit = 127; bit >= 0; --bit) {
        uint64_t next = bit >= 64 ? (dividend.high >> (bit - 64)) & 1u : (dividend.low >> bit) & 1u;
        bool overflow = (rest >> 63) != 0;
        rest = (rest << 1) | next;
        quotient.high = (quotient.high << 1) | (quotient.low >> 63);
        quotient.low <<= 1;
        if (overflow || rest >= divisor) {
            rest -= divisor;
            quotient.low |= 1u;
        }
    }
    *remainder = rest;
    return quotient;
}

constexpr uint32_t FULL_LOAD = 100;

} // namespace

uint32_t busLoadPercent(uint64_t tsFreq, uint64_t bits, uint64_t ticks, uint32_t baudrate) {
    uint64_t rest = 0;
    Wide ratio = divide(multiply(tsFreq, bits), ticks, &rest);
    // A ratio of 2^40 or more is a measured rate far beyond any 32-bit bit
    // rate: the load is above 100 in every case.
    constexpr uint64_t RATIO_LIMIT = uint64_t(1) << 40;
    if (ratio.high != 0 || ratio.low >= RATIO_LIMIT)
        return FULL_LOAD;
    uint64_t restRemainder = 0;
    Wide restPart = divide(multiply(rest, FULL_LOAD), ticks, &restRemainder);
    uint64_t measured = ratio.low * FULL_LOAD + restPart.low; // below 2^47
    uint64_t load = (measured + baudrate / 2) / baudrate;
    return load > FULL_LOAD ? FULL_LOAD : uint32_t(load);
}

} // namespace qelva::canerror
