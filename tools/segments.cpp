/*
 * Translates between segment codes and their names by searching one constant table. segmentByCode
 * compares codes; segmentByText tries the names and aliases first and then reads the text as a
 * number, which it looks up through segmentByCode. Both return pointers into the table, which stay
 * valid while the program runs and must not be freed.
 */
#include "segments.h"

#include "arguments.h"
#include "qelva.h"

#include <cstring>

namespace {

// Searches stop at the first match, so a code, name or alias used twice would hide the later
// entry. A nullptr alias means that the segment has one name only.
const Segment SEGMENTS[] = {
    {SEGMENT_START_OF_FRAME, "sof", "start-of-frame", "Start Of Frame"},
    {SEGMENT_ID28_ID21, "id28-id21", "identifier", "ID28...ID21"},
    {SEGMENT_ID20_ID18, "id20-id18", nullptr, "ID20...ID18"},
    {SEGMENT_ID17_ID13, "id17-id13", "extension", "ID17...ID13"},
    {SEGMENT_ID12_ID5, "id12-id5", nullptr, "ID12...ID5"},
    {SEGMENT_ID4_ID0, "id4-id0", nullptr, "ID4...ID0"},
    {SEGMENT_SRTR, "srr", nullptr, "SRTR Bit"},
    {SEGMENT_IDE, "ide", nullptr, "IDE Bit"},
    {SEGMENT_RESERVED_1, "r1", nullptr, "Reserved Bit 1"},
    {SEGMENT_RESERVED_0, "r0", nullptr, "Reserved Bit 0"},
    {SEGMENT_RTR, "rtr", nullptr, "RTR Bit"},
    {SEGMENT_DLC, "dlc", "data-length-code", "Data Length Code"},
    {SEGMENT_DATA_FIELD, "data", "data-field", "Data Field"},
    {SEGMENT_CRC_SEQUENCE, "crc-sequence", nullptr, "CRC Sequence"},
    {SEGMENT_CRC_DELIMITER, "crc-delimiter", nullptr, "CRC Delimiter"},
    {SEGMENT_ACK_SLOT, "ack-slot", nullptr, "Acknowledge Slot"},
    {SEGMENT_ACK_DELIMITER, "ack-delimiter", nullptr, "Acknowledge Delimiter"},
    {SEGMENT_END_OF_FRAME, "eof", "end-of-frame", "End Of Frame"},
    // Codes a controller reports outside the fields of a frame.
    {SEGMENT_ACTIVE_ERROR_FLAG, "active-error-flag", nullptr, "Active Error Flag"},
    {SEGMENT_INTERMISSION, "intermission", nullptr, "Intermission"},
    {SEGMENT_TOLERATE_DOMINANT, "tolerate-dominant", nullptr, "Tolerate Dominant Bits"},
    {SEGMENT_STUFF_COUNT, "stuff-count", nullptr, "Stuff Count"},
    {SEGMENT_ERROR_DELIMITER, "error-delimiter", nullptr, "Error Delimiter"},
    {SEGMENT_OVERLOAD_FLAG, "overload-flag", nullptr, "Overload Flag"},
    {SEGMENT_RESERVED_0_FD, "r0-fd", nullptr, "Reserved Bit 0 FD"},
    {SEGMENT_BRS, "brs", nullptr, "BRS Bit"},
    {SEGMENT_ESI, "esi", nullptr, "ESI Bit"},
};

} // namespace

const Segment *segmentByCode(uint32_t code) {
    for (const Segment &segment : SEGMENTS)
        if (segment.code == code)
            return &segment;
    return nullptr;
}

// The comparison is exact and minds upper and lower case: "crc-sequence" is found, the displayed
// "CRC Sequence" isn't.
const Segment *segmentByText(const char *text) {
    for (const Segment &segment : SEGMENTS)
        if (std::strcmp(segment.name, text) == 0 ||
            (segment.alias && std::strcmp(segment.alias, text) == 0))
            return &segment;
    uint64_t code = 0;
    // parseNumber also reads hexadecimal, so "10" and "0xA" name the same code. Signs and larger
    // numbers are refused.
    if (parseNumber(text, ERROR_SEGMENT_MASK, code) != nullptr)
        return nullptr;
    // A number in range may still name no segment; then this gives nullptr as well.
    return segmentByCode(uint32_t(code));
}
