// The tool's bus load and the virtual bus charge one exact count for the
// same frame, classic or FD, as written on the command line.
#include "can_frame.h"
#include "frame_bits.h" // the tool's
#include "wire_bits.h"  // the kit's, which the virtual bus charges

#include <gtest/gtest.h>

namespace {

using namespace qelva::tool;

TEST(WireAgreement, TheToolAndTheVirtualBusCountTheSameBits) {
    struct Case {
        const char *text;
        uint32_t bits; // start of frame to end of frame, plus intermission
    } cases[] = {
        {"123##1000000000000000000000000", 177}, // 12 zero bytes, bit-rate switch
        {"123##0000000000000000000000000", 177}, // the same at one rate: the same bits
        {"123#", 0},
        {"123#00000000", 0},
        {"1FFFFFFF#R", 0},
        {"7FF##1"
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         0},
    };
    for (const Case &c : cases) {
        qelva::kit::Frame frame;
        ASSERT_EQ(parseCanFrame(c.text, frame), nullptr) << c.text;
        uint32_t tool = busBitsOf(frame);
        FrameRecordX record;
        qelva::kit::storeFrame(frame, record);
        uint32_t virtualBus = qelva::kit::bitsOnBusOf(qelva::kit::frameOf(record));
        EXPECT_EQ(tool, virtualBus) << c.text;
        if (c.bits != 0) {
            EXPECT_EQ(tool, c.bits) << c.text;
        }
    }
    // Classic frames given as a classic record count as they do as an X record.
    qelva::kit::Frame classic;
    ASSERT_EQ(parseCanFrame("12345678#0011223344556677", classic), nullptr);
    FrameRecord classicRecord;
    qelva::kit::storeFrame(classic, classicRecord);
    EXPECT_EQ(qelva::kit::bitsOnBusOf(qelva::kit::frameOf(classicRecord)), busBitsOf(classic));
}

} // namespace
