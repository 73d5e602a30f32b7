/*
 * Maps segment codes to the tool's names and to the library's texts. Lookups by code or by text
 * scan one constant table and return pointers into it, which stay valid for the whole run. The
 * display texts are not in that table: each is cut out of an error event that the library is asked
 * to format. They are gathered for all codes on the first call of segmentText and kept from then
 * on.
 */
#include "segments.h"

#include "arguments.h"
#include "qelva.h"

#include <cstring>
#include <string>

namespace qelva::tool {

namespace {

// Searched from the top, so the first matching row wins. A missing alias is nullptr and must be
// tested before it is compared.
const Segment SEGMENTS[] = {
    {SEGMENT_START_OF_FRAME, "sof", "start-of-frame"},
    {SEGMENT_ID28_ID21, "id28-id21", "identifier"},
    {SEGMENT_ID20_ID18, "id20-id18", nullptr},
    {SEGMENT_ID17_ID13, "id17-id13", "extension"},
    {SEGMENT_ID12_ID5, "id12-id5", nullptr},
    {SEGMENT_ID4_ID0, "id4-id0", nullptr},
    {SEGMENT_SRTR, "srr", nullptr},
    {SEGMENT_IDE, "ide", nullptr},
    {SEGMENT_RESERVED_1, "r1", nullptr},
    {SEGMENT_RESERVED_0, "r0", nullptr},
    {SEGMENT_RTR, "rtr", nullptr},
    {SEGMENT_DLC, "dlc", "data-length-code"},
    {SEGMENT_DATA_FIELD, "data", "data-field"},
    {SEGMENT_CRC_SEQUENCE, "crc-sequence", nullptr},
    {SEGMENT_CRC_DELIMITER, "crc-delimiter", nullptr},
    {SEGMENT_ACK_SLOT, "ack-slot", nullptr},
    {SEGMENT_ACK_DELIMITER, "ack-delimiter", nullptr},
    {SEGMENT_END_OF_FRAME, "eof", "end-of-frame"},
    // Codes a controller reports outside the fields of a frame.
    {SEGMENT_ACTIVE_ERROR_FLAG, "active-error-flag", nullptr},
    {SEGMENT_INTERMISSION, "intermission", nullptr},
    {SEGMENT_TOLERATE_DOMINANT, "tolerate-dominant", nullptr},
    {SEGMENT_STUFF_COUNT, "stuff-count", nullptr},
    {SEGMENT_ERROR_DELIMITER, "error-delimiter", nullptr},
    {SEGMENT_OVERLOAD_FLAG, "overload-flag", nullptr},
    {SEGMENT_RESERVED_0_FD, "r0-fd", nullptr},
    {SEGMENT_BRS, "brs", nullptr},
    {SEGMENT_ESI, "esi", nullptr},
};

constexpr uint32_t SEGMENT_CODES = ERROR_SEGMENT_MASK + 1;

// The library's error event text names the segment between these two.
constexpr const char TEXT_BEFORE[] = " @ ";
constexpr const char TEXT_AFTER[] = ", ErrorCnt";

// Formats a made-up error event that carries the code in data[1] and returns what stands between
// the two markers. A failed call or a missing marker gives an empty string.
std::string libraryText(uint32_t code) {
    FrameRecord event{};
    event.id = EVENT_CAN_ERROR;
    event.len = 4;
    event.data[1] = uint8_t(code & ERROR_SEGMENT_MASK);
    EventFormatState state{};
    char text[128] = {};
    if (canFormatEvent(&event, &state, text, sizeof text) != QELVA_SUCCESS)
        return "";
    std::string line = text;
    size_t start = line.find(TEXT_BEFORE);
    size_t end = line.rfind(TEXT_AFTER);
    // The markers cannot overlap, as the first holds no comma. An end that is not before the start
    // is therefore also past the whole first marker, and the subtraction below cannot wrap.
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    // sizeof counts the terminator, hence the - 1: the text begins 3 characters after the marker's
    // start.
    start += sizeof TEXT_BEFORE - 1;
    return line.substr(start, end - start);
}

struct SegmentTexts {
    std::string text[SEGMENT_CODES];
    SegmentTexts() {
        for (uint32_t code = 0; code < SEGMENT_CODES; ++code)
            text[code] = libraryText(code);
    }
};

} // namespace

const char *segmentText(const Segment &segment) {
    static const SegmentTexts texts; // asked once
    // The mask keeps the index inside the array, and the static owns the string, so the pointer
    // outlives the call.
    return texts.text[segment.code & ERROR_SEGMENT_MASK].c_str();
}

const Segment *segmentByCode(uint32_t code) {
    for (const Segment &segment : SEGMENTS)
        if (segment.code == code)
            return &segment;
    return nullptr;
}

const Segment *segmentByText(const char *text) {
    for (const Segment &segment : SEGMENTS)
        if (std::strcmp(segment.name, text) == 0 ||
            (segment.alias && std::strcmp(segment.alias, text) == 0))
            return &segment;
    // Names come first, in their exact case; only then is the text read as a number. A number in
    // range that has no row still gives nullptr.
    uint64_t code = 0;
    if (parseNumber(text, ERROR_SEGMENT_MASK, code) != nullptr)
        return nullptr;
    return segmentByCode(uint32_t(code));
}

} // namespace qelva::tool
