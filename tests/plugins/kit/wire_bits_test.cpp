// The kit's wire bits: every bit of classic and FD frames against the
// independent count, classic counts against the library's frame image, and
// the worked figures the tool and the virtual bus rely on.
#include "reference_bits.h"
#include "wire_bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace qelva::kit;
using qelva::test::ReferenceFrame;

const uint8_t FD_BYTES[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

ReferenceFrame referenceOf(const Frame &frame) {
    ReferenceFrame r{};
    r.extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    r.id = frame.id & (r.extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    r.remote = (frame.len & REMOTE_FLAG) != 0;
    r.fd = !r.remote && (frame.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0;
    r.brs = r.fd && (frame.flags & FRAMEX_FLAG_BITRATE_SWITCH) != 0;
    r.esi = r.fd && (frame.flags & FRAMEX_FLAG_ERROR_PASSIVE) != 0;
    r.code = frame.len & DLC_MASK;
    size_t bytes = r.remote ? 0 : r.fd ? FD_BYTES[r.code] : std::min(r.code, 8);
    r.data.assign(frame.data, frame.data + bytes);
    return r;
}

// Compares every bit, the two rates and the CRC with the independent count.
void expectSameAsReference(const Frame &frame, const char *intent) {
    WireImage image;
    ASSERT_TRUE(wireImageOf(frame, image)) << intent;
    qelva::test::ReferenceCount reference = qelva::test::referenceCount(referenceOf(frame));
    ASSERT_EQ(image.count, reference.bits.size()) << intent;
    for (uint32_t k = 0; k < image.count; ++k)
        ASSERT_EQ(int(image.bit(k)), reference.bits[k]) << intent << ": bit " << k;
    EXPECT_EQ(image.rates.nominal, uint32_t(reference.nominal)) << intent;
    EXPECT_EQ(image.rates.data, uint32_t(reference.data)) << intent;
    EXPECT_EQ(image.crc, reference.crc) << intent;
    // The count alone (by bytes, through tables) is the image's.
    WireBits counted = wireBitsOf(frame);
    EXPECT_EQ(counted.nominal, image.rates.nominal) << intent;
    EXPECT_EQ(counted.data, image.rates.data) << intent;
}

Frame frameWith(uint32_t id, uint8_t len, uint8_t flags, uint8_t fill) {
    Frame frame{};
    frame.id = id;
    frame.len = len;
    frame.flags = flags;
    std::memset(frame.data, fill, sizeof frame.data);
    return frame;
}

constexpr uint8_t FD = FRAMEX_FLAG_EXTENDED_LENGTH;
constexpr uint8_t BRS = FRAMEX_FLAG_BITRATE_SWITCH;
constexpr uint8_t ESI = FRAMEX_FLAG_ERROR_PASSIVE;

TEST(WireBits, EveryBitOfTheseFramesAsTheIndependentCount) {
    struct Case {
        const char *intent;
        Frame frame;
    } cases[] = {
        {"classic, 11-bit, no data", frameWith(0x000, 0, 0, 0)},
        {"classic, 11-bit, 8 zero bytes: stuffing all through", frameWith(0x000, 8, 0, 0x00)},
        {"classic, 8 bytes of ones", frameWith(0x7FF, 8, 0, 0xFF)},
        {"classic, length code 15 carries 8 bytes", frameWith(0x123, 15, 0, 0xAA)},
        {"classic remote frame with length code 5", frameWith(0x123, REMOTE_FLAG | 5, 0, 0xFF)},
        {"classic, 29-bit", frameWith(EXTENDED_ID_FLAG | 0x1ABCDEF0, 4, 0, 0x0F)},
        {"classic, 29-bit remote", frameWith(EXTENDED_ID_FLAG | 0x1FFFFFFF, REMOTE_FLAG, 0, 0)},
        {"FD, no data, no switch", frameWith(0x123, 0, FD, 0)},
        {"FD, 12 zero bytes, switch", frameWith(0x123, 9, FD | BRS, 0x00)},
        {"FD, 16 bytes: the last length of CRC-17", frameWith(0x55, 10, FD | BRS, 0x55)},
        {"FD, 20 bytes: CRC-21", frameWith(0x55, 11, FD | BRS, 0x00)},
        {"FD, 64 bytes of ones, error passive", frameWith(0x7FF, 15, FD | BRS | ESI, 0xFF)},
        {"FD, 29-bit, 64 bytes, no switch", frameWith(EXTENDED_ID_FLAG | 0x0, 15, FD, 0x00)},
        {"FD, 29-bit, 8 bytes, switch", frameWith(EXTENDED_ID_FLAG | 0x1234567, 8, FD | BRS, 0x3C)},
        {"FD with REMOTE_FLAG is a classic remote frame", frameWith(0x10, REMOTE_FLAG | 2, FD, 0)},
    };
    for (const Case &c : cases)
        expectSameAsReference(c.frame, c.intent);
}

TEST(WireBits, RandomFramesAsTheIndependentCount) {
    std::mt19937 random(20);
    for (int round = 0; round < 3000; ++round) {
        Frame frame{};
        bool extended = random() & 1;
        frame.id = extended ? EXTENDED_ID_FLAG | (random() & EXTENDED_ID_MASK)
                            : (random() & STANDARD_ID_MASK);
        frame.len = uint8_t(random() & (DLC_MASK | (round % 7 == 0 ? REMOTE_FLAG : 0)));
        frame.flags = uint8_t(random() & (FD | BRS | ESI));
        // Runs of equal bits are what stuffing is about: mostly 00 and FF.
        for (uint8_t &byte : frame.data)
            byte = uint8_t(random() % 3 == 0 ? random() : (random() & 1 ? 0xFF : 0x00));
        expectSameAsReference(frame, "random frame");
        if (HasFatalFailure())
            return;
    }
}

// Classic frames take exactly the bits of the library's frame image.
TEST(WireBits, ClassicCountsAreTheLibrarysFrameImage) {
    std::mt19937 random(4);
    for (int round = 0; round < 5000; ++round) {
        FrameRecord record{};
        record.id = random() & 1 ? EXTENDED_ID_FLAG | (random() & EXTENDED_ID_MASK)
                                 : (random() & STANDARD_ID_MASK);
        record.len = uint8_t(random() & (DLC_MASK | REMOTE_FLAG));
        for (uint8_t &byte : record.data)
            byte = uint8_t(random() & 1 ? random() : (random() & 1 ? 0xFF : 0x00));
        FrameBitImage image{};
        ASSERT_EQ(canFormatFrame(&record, &image, 0), QELVA_SUCCESS);
        WireImage ours;
        ASSERT_TRUE(wireImageOf(frameOf(record), ours));
        ASSERT_EQ(ours.count, image.bitCount) << std::hex << record.id << " " << int(record.len);
        EXPECT_EQ(ours.crc, image.crc);
        EXPECT_EQ(wireBitsOf(frameOf(record)).total(), image.bitCount);
        for (uint32_t k = 0; k < ours.count; ++k)
            ASSERT_EQ(ours.bit(k), uint32_t(image.bitStream[k / 8] >> (k % 8) & 1)) << k;
    }
}

TEST(WireBits, WorkedFigures) {
    // 123##1 with 12 zero bytes: 22 header bits, 96 data bits, 19 stuff
    // bits, 27 bits of CRC field with its fixed stuff bits, 10 of tail.
    WireBits fd12 = wireBitsOf(frameWith(0x123, 9, FD | BRS, 0));
    EXPECT_EQ(fd12.total(), 174u);
    EXPECT_EQ(fd12.nominal, 17u + 10u); // SOF to BRS, CRC delimiter to end of frame
    EXPECT_EQ(fd12.data, 147u);
    // Without the switch every bit is nominal.
    WireBits slow = wireBitsOf(frameWith(0x123, 9, FD, 0));
    EXPECT_EQ(slow.total(), 174u);
    EXPECT_EQ(slow.data, 0u);
    // 1000 ns a bit at 1 Mbit/s, 200 ns at 5 Mbit/s.
    EXPECT_EQ(wireTimeNs(fd12, 1000000, 5000000), 27u * 1000u + 147u * 200u);
    // Events are no frames on the wire.
    EXPECT_EQ(wireBitsOf(frameWith(EVENT_ID_FIRST, 4, 0, 0)).total(), 0u);
}

} // namespace
