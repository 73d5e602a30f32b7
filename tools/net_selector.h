// Nets as the commands take them: qelvaN or N (0 to 255), for dump with
// candump's filters after commas, for busload with "@BITRATE":
//   qelva0,123:7FF      frames whose id & 7FF == 123 & 7FF
//   qelva0,123~7FF      frames whose id & 7FF != 123 & 7FF
//   qelva0,12345678:1FFFFF00   an 8-digit id filters 29-bit frames
//   qelva0,#FFFFFFFF    events: bit n admits event 4000000n (bit 31 the rest)
//   qelva0,100:700,j    all filters must match ("join") instead of any
//   qelva0@500000
// A frame passes when there are no identifier filters or (any / all of)
// them match it.
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t NET_COUNT = 256;

struct IdFilter {
    uint32_t id;
    uint32_t mask;
    bool extended; // matches 29-bit frames only; otherwise 11-bit frames only
    bool inverted; // '~': matches when the masked ids differ
};

struct NetSelector {
    uint32_t net = 0;
    std::string text; // as given
    std::vector<IdFilter> filters;
    bool join = false;
    bool eventMaskGiven = false;
    uint32_t eventMask = 0;
    uint32_t bitrate = 0; // "@BITRATE", 0 when not given
};

// "qelva3" or "3"; returns nullptr or the reason for refusing.
const char *parseNetName(const char *text, uint32_t &net);

// A net with filters (allowFilters) or a bit rate (allowBitrate).
const char *parseNetSelector(const char *text, bool allowFilters, bool allowBitrate,
                             NetSelector &selector);

bool admitsFrame(const NetSelector &selector, const CanFrame &frame);
// Whether an event passes: with its bit of the event mask, or, without a
// mask, when events were asked for.
bool admitsEvent(const NetSelector &selector, uint32_t eventId, bool eventsWanted);

// "qelvaN"
std::string interfaceName(uint32_t net);
