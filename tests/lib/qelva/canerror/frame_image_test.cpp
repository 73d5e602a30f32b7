/*
 * Runs one set of worked frames through both canFormatFrame and the reference renderer, chosen by
 * the test parameter. render prefills the image, calls the chosen renderer, requires a zero result
 * and hands the image back. The tests then read the stream, the stuff mask and the field
 * positions, or compare whole images byte by byte. Such a comparison works because both images
 * start from the same fill, so entries left unwritten match too.
 */
#include "frame_support.h"
#include "reference_frame_image.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Renderer = std::function<QelvaResult(const FrameRecord &, FrameBitImage &, uint32_t)>;

// The published examples hold for the library and for the reference alike.
class FrameImageExamples : public ::testing::TestWithParam<const char *> {
  protected:
    FrameBitImage render(const FrameRecord &frame, uint32_t selector, uint8_t fill = 0xEE) {
        FrameBitImage image = filledImage(fill);
        QelvaResult result;
        if (std::string(GetParam()) == "library")
            result = canFormatFrame(&frame, &image, selector);
        else
            result = qelva::test::reference::renderFrame(frame, image, selector);
        EXPECT_EQ(result, 0u);
        return image;
    }
};

const FrameRecord STANDARD_AA55 = makeFrame(0x123, 2, {0xAA, 0x55});

TEST_P(FrameImageExamples, StandardFrameWithTwoBytes) {
    FrameBitImage image = render(STANDARD_AA55, 0);
    EXPECT_EQ(image.bitCount, 62);
    EXPECT_EQ(image.crc, 0x4099);
    // Bits 12 to 16 are zero (RTR, IDE, r0 and two length bits), which puts a stuff bit at 17; the
    // five zeros at 37 to 41 inside the CRC put one at 42.
    EXPECT_EQ(stuffIndexes(image), (std::vector<int>{17, 42}));
    EXPECT_EQ(streamText(image), "00010010001100000110101010100101010110000010100110011111111111");
    const int written[] = {0, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17};
    const int positions[] = {1, 12, 13, 15, 20, 28, 36, 52, 53, 55, 62};
    for (size_t i = 0; i < std::size(written); ++i)
        EXPECT_EQ(image.fieldPos[written[i]], positions[i]) << "entry " << written[i];
    // Entry 1 is written for extended frames only, and 7 to 12 belong to the third to eighth data
    // bytes, which this frame lacks.
    for (int kept : {1, 7, 8, 9, 10, 11, 12})
        EXPECT_EQ(image.fieldPos[kept], 0xEE) << "entry " << kept;
    for (uint8_t byte : image.reserved)
        EXPECT_EQ(byte, 0xEE);
    for (int k = 62; k < 160; ++k)
        EXPECT_EQ(imageBit(image.bitStream, k), 0) << k;
}

TEST_P(FrameImageExamples, CorruptCrcStart) {
    FrameBitImage image = render(STANDARD_AA55, 0xC0);
    // One less than the plain 62, since 0x71CA holds no run of five and the stuff bit in the CRC
    // goes away.
    EXPECT_EQ(image.bitCount, 61);
    EXPECT_EQ(image.crc, 0x71CA);
}

TEST_P(FrameImageExamples, RemoteFrameWithAndWithoutItsData) {
    FrameRecord remote = makeFrame(0x123, 0x12, {0xAA, 0x55});
    FrameBitImage image = render(remote, 0);
    // 19 bits up to the length code, no data, 15 CRC bits and 10 after them make 44, with no stuff
    // bits; selector bit 0x100 brings back the 16 data bits.
    EXPECT_EQ(image.bitCount, 44);
    EXPECT_EQ(image.fieldPos[5], 19);
    EXPECT_EQ(image.fieldPos[13], 19);
    EXPECT_EQ(image.fieldPos[6], 0xEE);
    EXPECT_EQ(render(remote, 0x100).bitCount, 60);
}

TEST_P(FrameImageExamples, AllDominantFrame) {
    FrameRecord zero = makeFrame(0, 0);
    FrameBitImage plain = render(zero, 0);
    EXPECT_EQ(plain.bitCount, 50);
    EXPECT_EQ(plain.crc, 0);
    // 34 zeros precede the CRC delimiter, counting the CRC itself, and every fifth one is followed
    // by a stuffed 1: six stuff bits, and 44 + 6 = 50.
    EXPECT_EQ(stuffIndexes(plain), (std::vector<int>{5, 11, 17, 23, 29, 35}));
    for (int k : stuffIndexes(plain))
        EXPECT_EQ(imageBit(plain.bitStream, k), 1) << k;

    FrameBitImage skipped = render(zero, 0x84); // left out from SRR on: acts from RTR
    EXPECT_EQ(skipped.bitCount, 50);
    std::vector<int> stuff = stuffIndexes(skipped);
    ASSERT_GE(stuff.size(), 3u);
    EXPECT_EQ(stuff[0], 5);
    EXPECT_EQ(stuff[1], 11);
    // The stuff bit due at 17 is left out, so the run goes on with a sixth zero there and the next
    // stuff bit lands at 18.
    EXPECT_EQ(stuff[2], 18);
    for (int k = 12; k < 18; ++k)
        EXPECT_EQ(imageBit(skipped.bitStream, k), 0) << k;

    // 0x47 aims at the extended identifier, which this frame lacks, and 0x98 at the CRC delimiter,
    // which lies past the stuffed fields, so neither changes anything.
    for (uint32_t selector : {0x47u, 0x98u}) {
        FrameBitImage same = render(zero, selector);
        EXPECT_EQ(std::memcmp(&same, &plain, sizeof same), 0) << std::hex << selector;
    }
}

TEST_P(FrameImageExamples, ExtendedFrameWithEightBytes) {
    FrameRecord frame = makeFrame(0x21ABCDEF, 8, {0, 1, 2, 3, 4, 5, 6, 7});
    FrameBitImage image = render(frame, 0);
    EXPECT_EQ(image.bitCount, 140);
    EXPECT_EQ(image.crc, 0x7267);
    EXPECT_EQ(image.fieldPos[1], 15);
    EXPECT_EQ(image.fieldPos[17], 140);
}

TEST_P(FrameImageExamples, InvertedStartOfFrame) {
    for (const FrameRecord &frame :
         {STANDARD_AA55, makeFrame(0, 0), makeFrame(0x3FFFFFFF, 8, {0xFF, 0, 0xFF}),
          makeFrame(0x7FF, 0x1F)}) {
        EXPECT_EQ(imageBit(render(frame, 0x43).bitStream, 0), 1);
    }
}

TEST_P(FrameImageExamples, DirectionBitDoesNotMatter) {
    for (uint32_t selector : {0x43u, 0x4Au, 0x88u, 0x8Bu, 0xC0u, 0x00u, 0x5Bu}) {
        FrameRecord frame = makeFrame(0x2000ABCD, 5, {0xF0, 0x0F, 0xFF, 0x00, 0x81});
        FrameBitImage clear = render(frame, selector);
        // Bit 5 lies between the five segment bits and the two error type bits.
        FrameBitImage set = render(frame, selector | 0x20);
        EXPECT_EQ(std::memcmp(&clear, &set, sizeof clear), 0) << std::hex << selector;
    }
}

TEST_P(FrameImageExamples, IdentifierWordsAndLengthBytes) {
    // 0xFFF without the extended flag is identifier 0x7FF; an event is a frame
    // with its low 11 bits.
    FrameBitImage masked = render(makeFrame(0x00000FFF, 0), 0);
    FrameBitImage plain = render(makeFrame(0x000007FF, 0), 0);
    EXPECT_EQ(std::memcmp(&masked, &plain, sizeof plain), 0);
    FrameBitImage event = render(makeFrame(0x40000003, 0), 0);
    FrameBitImage three = render(makeFrame(0x003, 0), 0);
    EXPECT_EQ(std::memcmp(&event, &three, sizeof three), 0);

    // 0x3FFFFFFF: extended, all 29 identifier bits ones (stuffed every five).
    FrameBitImage ones = render(makeFrame(0x3FFFFFFF, 0), 0);
    std::string text = streamText(ones);
    EXPECT_EQ(text.substr(0, 14), "01111101111101");

    // Length code 15: shown as 1111, with eight data bytes.
    FrameBitImage fifteen = render(makeFrame(0x001, 0x0F, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
    int dataBits = 0;
    for (int k = fifteen.fieldPos[5]; k < fifteen.fieldPos[13]; ++k)
        dataBits += imageBit(fifteen.stuffMask, k) ? 0 : 1;
    EXPECT_EQ(dataBits, 64);
    int code = 0;
    // Stuff bits are stepped over without counting, so the loop ends after four real length bits,
    // wherever they lie.
    for (int k = fifteen.fieldPos[4], bits = 0; bits < 4; ++k) {
        if (!imageBit(fifteen.stuffMask, k)) {
            code = code << 1 | imageBit(fifteen.bitStream, k);
            ++bits;
        }
    }
    EXPECT_EQ(code, 15);

    // 0x18: a remote frame with length code 8 and no data by default.
    FrameBitImage remote = render(makeFrame(0x001, 0x18, {1, 2, 3}), 0);
    EXPECT_EQ(remote.fieldPos[5], remote.fieldPos[13]);
}

TEST_P(FrameImageExamples, InvertedFirstCrcBitKeepsTheComputedCrc) {
    FrameBitImage plain = render(STANDARD_AA55, 0);
    FrameBitImage inverted = render(STANDARD_AA55, 0x48);
    EXPECT_EQ(inverted.crc, plain.crc);
    int first = plain.fieldPos[13];
    EXPECT_NE(imageBit(inverted.bitStream, first), imageBit(plain.bitStream, first));
}

TEST_P(FrameImageExamples, InvertedBitsAfterTheCrc) {
    // The offset reaches the ACK delimiter, which has no position entry of its own: it is one bit
    // after entry 15.
    struct Case {
        uint32_t selector;
        int entry;
        int offset;
    } const cases[] = {{0x58, 14, 0}, {0x59, 15, 0}, {0x5B, 15, 1}, {0x5A, 16, 0}};
    for (const Case &c : cases) {
        FrameBitImage image = render(STANDARD_AA55, c.selector);
        // These bits are 1 when plain and are not stuffed, so inversion yields 0 and leaves the
        // length at 62.
        EXPECT_EQ(image.bitCount, 62);
        EXPECT_EQ(imageBit(image.bitStream, image.fieldPos[c.entry] + c.offset), 0)
            << std::hex << c.selector;
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, FrameImageExamples, ::testing::Values("library", "reference"),
                         [](const auto &param) { return std::string(param.param); });

} // namespace
