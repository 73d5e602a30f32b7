// The segment codes of the error capture byte, by the names the tool takes
// (--segment crc-sequence) and the names it shows (CRC Sequence).
#pragma once

#include <cstdint>

struct Segment {
    uint32_t code;
    const char *name;
    const char *alias; // a second name, or nullptr
    const char *display;
};

// nullptr when the code names no segment.
const Segment *segmentByCode(uint32_t code);
// A name, an alias or a code of 0 to 31 that names a segment; nullptr otherwise.
const Segment *segmentByText(const char *text);
