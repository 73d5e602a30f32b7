// The tool's segment names lead to the library's own event texts: the texts
// the tool shows are the ones an error event of that segment shows.
#include "segments.h"

#include "qelva.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qelva::tool;

std::string eventText(uint32_t code) {
    FrameRecord event{};
    event.id = EVENT_CAN_ERROR;
    event.len = 4;
    event.data[1] = uint8_t(code);
    EventFormatState state{};
    char text[128] = {};
    EXPECT_EQ(canFormatEvent(&event, &state, text, sizeof text), QELVA_SUCCESS);
    return text;
}

TEST(SegmentTexts, TheToolShowsTheLibrarysTexts) {
    struct Case {
        const char *name;
        const char *text;
    } cases[] = {
        {"tolerate-dominant", "Tolerate Dom Bits"},
        {"ack-delimiter", "Acknowlege Delimiter"},
        {"crc-sequence", "CRC Sequence"},
        {"sof", "Start Of Frame"},
        {"esi", "ESI Bit"},
    };
    for (const Case &c : cases) {
        const Segment *segment = segmentByText(c.name);
        ASSERT_NE(segment, nullptr) << c.name;
        EXPECT_STREQ(segmentText(*segment), c.text) << c.name;
    }
    for (uint32_t code = 0; code <= ERROR_SEGMENT_MASK; ++code) {
        const Segment *segment = segmentByCode(code);
        if (segment == nullptr)
            continue;
        std::string text = segmentText(*segment);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(eventText(code).find("@ " + text + ", "), std::string::npos) << code;
    }
}

} // namespace
