// Nets as the commands take them: qelvaN or N (0 to 255), for dump with
// candump's filters after commas, for busload with "@BITRATE". The filters
// are candump's exactly (tests/data/filter_verdicts.tsv): an id/mask test on
// SocketCAN's can_id with its flag bits (29-bit 80000000, remote 40000000):
//   qelva0,123:7FF      can_id & 7FF == 123 & 7FF (11-bit and 29-bit, remote too)
//   qelva0,123:C00007FF only the 11-bit data frame 123
//   qelva0,123~7FF      can_id & 7FF != 123 & 7FF
//   qelva0,12345678:DFFFFFFF   an 8-digit id sets the 29-bit flag
//   qelva0,#FFFFFFFF    error frames of these classes (controller events,
//                       docs/error-frames.md); without one, -e admits them
//   qelva0,100:700,j    all filters must match ("join") instead of any
//   qelva0@500000
// A frame passes when there are no identifier filters or (any / all of)
// them match it.
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelva::tool {

constexpr uint32_t NET_COUNT = 256;

struct IdFilter {
    uint32_t canId; // already masked, as the kernel keeps it
    uint32_t mask;
    bool inverted; // '~': matches when the masked ids differ
};

struct NetSelector {
    uint32_t net = 0;
    std::string text; // as given
    std::vector<IdFilter> filters;
    bool join = false;
    bool eventMaskGiven = false;
    uint32_t eventMask = 0; // error classes (CAN_ERR_*) of the events admitted
    uint32_t bitrate = 0;   // "@BITRATE", 0 when not given
};

// "qelva3" or "3"; returns nullptr or the reason for refusing.
const char *parseNetName(const char *text, uint32_t &net);

// A net with filters (allowFilters) or a bit rate (allowBitrate).
const char *parseNetSelector(const char *text, bool allowFilters, bool allowBitrate,
                             NetSelector &selector);

bool admitsFrame(const NetSelector &selector, const qelva::kit::Frame &frame);
// Whether an event passes: one with an error frame when its classes meet the
// error mask or, without a mask, when events were asked for; any other
// event when events were asked for.
bool admitsEvent(const NetSelector &selector, const FrameRecord &event, bool eventsWanted);
// SocketCAN's can_id of a frame: the identifier with its flag bits.
uint32_t socketCanIdOf(const qelva::kit::Frame &frame);

// "qelvaN"
std::string interfaceName(uint32_t net);

} // namespace qelva::tool
