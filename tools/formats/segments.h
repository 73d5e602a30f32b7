// The segment codes of the error capture byte: the names the tool takes
// (--segment crc-sequence) and the texts it shows, which are the library's
// own event texts (CRC Sequence), asked of the library, so that there is one
// table of them.
#pragma once

#include <cstdint>

namespace qelva::tool {

struct Segment {
    uint32_t code;
    const char *name;
    const char *alias; // a second name, or nullptr
};

// nullptr when the code names no segment.
const Segment *segmentByCode(uint32_t code);
// A name, an alias or a code of 0 to 31 that names a segment; nullptr otherwise.
const Segment *segmentByText(const char *text);
// The library's text of the segment, as its error events show it.
const char *segmentText(const Segment &segment);

} // namespace qelva::tool
