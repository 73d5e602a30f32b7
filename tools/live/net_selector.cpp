/*
 * Turns a net argument into a NetSelector and tests frames and events against it. parseNetSelector
 * splits off the bit rate, then the net name, then hands each filter to parseFilter, which stores
 * identifier filters in the form SocketCAN tests. admitsFrame converts a frame to the same can_id
 * form before matching. Parsers return nullptr on success or a fixed text saying why they refused;
 * after a refusal the selector may be partly filled.
 */
#include "net_selector.h"

#include "arguments.h"
#include "error_frame.h"

#include <cstring>

namespace qelva::tool {

namespace {

constexpr const char *NET_PREFIX = "qelva";

int hexDigit(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// scanf's %x: spaces, a sign, "0x", then hex digits, kept modulo 2^32 (a
// value beyond 64 bits saturates, as strtoul does).
bool scanHex(const char *&at, uint32_t &value) {
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        ++at;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+')
        ++at;
    // "0x" is skipped only when a hex digit follows; otherwise the 0 is the value and scanning
    // stops at the x.
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && hexDigit(at[2]) >= 0)
        at += 2;
    if (hexDigit(*at) < 0)
        return false;
    uint64_t wide = 0;
    bool saturated = false;
    for (; hexDigit(*at) >= 0; ++at) {
        // If any of the top four bits is set, the next shift would lose it, so the check comes
        // first.
        saturated = saturated || (wide >> 60) != 0;
        wide = wide << 4 | uint64_t(hexDigit(*at));
    }
    if (saturated)
        wide = UINT64_MAX;
    // The sign applies in 64 bits and the cast keeps the low 32: "-1" and "1FFFFFFFF" both give
    // FFFFFFFF.
    value = uint32_t(negative ? uint64_t(0) - wide : wide);
    return true;
}

// "%x:%x" or "%x~%x" at the start of `text`.
bool scanPair(const char *text, char mark, uint32_t &id, uint32_t &mask) {
    const char *at = text;
    if (!scanHex(at, id) || *at != mark)
        return false;
    ++at;
    return scanHex(at, mask);
}

// The kernel's form of a filter: the mask reduced for 11-bit-only tests,
// the id masked.
IdFilter kernelFilter(uint32_t canId, uint32_t mask, bool inverted) {
    mask &= ~SOCKETCAN_ERR_FLAG;
    // A mask that tests the 29-bit flag against an id without it can match only 11-bit frames, so
    // mask bits above 7FF other than the flags drop out: id 123 with mask FFFFFFFF is kept with
    // C00007FF.
    if ((mask & SOCKETCAN_EFF_FLAG) && !(canId & SOCKETCAN_EFF_FLAG))
        mask &= STANDARD_ID_MASK | SOCKETCAN_EFF_FLAG | SOCKETCAN_RTR_FLAG;
    return IdFilter{canId & mask, mask, inverted};
}

// One filter at `text` (the rest of the net's text, as candump reads it).
const char *parseFilter(const char *text, NetSelector &selector) {
    uint32_t id = 0;
    uint32_t mask = 0;
    // Each attempt scans from the start, so a pair with '~' fails on ':' and is read again.
    // Scanning the mask stops at the next comma, so later filters in text are left alone.
    for (char mark : {':', '~'}) {
        if (!scanPair(text, mark, id, mask))
            continue;
        // Eight characters before the mark: a 29-bit identifier.
        if (std::strlen(text) > 8 && text[8] == mark)
            id |= SOCKETCAN_EFF_FLAG;
        selector.filters.push_back(kernelFilter(id, mask, mark == '~'));
        return nullptr;
    }
    if (*text == 'j' || *text == 'J') {
        selector.join = true;
        return nullptr;
    }
    const char *at = text + 1;
    if (*text == '#' && scanHex(at, selector.eventMask)) {
        selector.eventMaskGiven = true;
        return nullptr;
    }
    return "a filter is ID:MASK, ID~MASK, #ERRORMASK or j (in hex)";
}

bool matches(const IdFilter &filter, uint32_t canId) {
    bool same = (canId & filter.mask) == filter.canId;
    return same != filter.inverted;
}

} // namespace

const char *parseNetName(const char *text, uint32_t &net) {
    const char *digits = std::strncmp(text, NET_PREFIX, std::strlen(NET_PREFIX)) == 0
                             ? text + std::strlen(NET_PREFIX)
                             : text;
    uint64_t value = 0;
    // The first-digit test refuses an empty name or a sign before parseNumber is called.
    if (*digits < '0' || *digits > '9' || parseNumber(digits, NET_COUNT - 1, value) != nullptr)
        return "a net is qelvaN or N, N from 0 to 255";
    net = uint32_t(value);
    return nullptr;
}

const char *parseNetSelector(const char *text, bool allowFilters, bool allowBitrate,
                             NetSelector &selector) {
    selector = NetSelector{};
    selector.text = text;
    std::string whole = text;
    size_t at = whole.find('@');
    if (at != std::string::npos) {
        if (!allowBitrate)
            return "this command takes no '@BITRATE'";
        uint64_t bitrate = 0;
        if (parseNumber(whole.c_str() + at + 1, UINT32_MAX, bitrate) != nullptr || bitrate == 0)
            return "'@' is followed by the bit rate in bit/s";
        selector.bitrate = uint32_t(bitrate);
        // Removing the bit rate keeps it out of the name and the last filter.
        whole.erase(at);
    }
    size_t comma = whole.find(',');
    std::string name = whole.substr(0, comma);
    if (const char *why = parseNetName(name.c_str(), selector.net))
        return why;
    if (comma == std::string::npos)
        return nullptr;
    if (!allowFilters)
        return "this command takes no filters";
    while (comma != std::string::npos) {
        // next is the following comma, or npos, which ends the loop. A doubled or trailing comma
        // is refused, so parseFilter gets at least one character.
        size_t next = whole.find(',', comma + 1);
        if (next == comma + 1 || comma + 1 == whole.size())
            return "empty filter after ','";
        if (const char *why = parseFilter(whole.c_str() + comma + 1, selector))
            return why;
        comma = next;
    }
    return nullptr;
}

uint32_t socketCanIdOf(const qelva::kit::Frame &frame) {
    // A 29-bit frame 123 becomes 80000123, or C0000123 when remote.
    uint32_t canId = (frame.id & EXTENDED_ID_FLAG)
                         ? (frame.id & EXTENDED_ID_MASK) | SOCKETCAN_EFF_FLAG
                         : frame.id & STANDARD_ID_MASK;
    return qelva::kit::isRemote(frame) ? canId | SOCKETCAN_RTR_FLAG : canId;
}

bool admitsFrame(const NetSelector &selector, const qelva::kit::Frame &frame) {
    if (selector.filters.empty())
        return true; // candump's default filter 0:0
    uint32_t canId = socketCanIdOf(frame);
    // Counting serves both rules: two matches out of three filters pass without join and fail with
    // it.
    size_t matched = 0;
    for (const IdFilter &filter : selector.filters)
        matched += matches(filter, canId) ? 1 : 0;
    if (selector.join && selector.filters.size() > 1)
        return matched == selector.filters.size();
    return matched > 0;
}

bool admitsEvent(const NetSelector &selector, const FrameRecord &event, bool eventsWanted) {
    ErrorFrame frame;
    // An event with no error frame ignores the mask. For the others a given mask replaces
    // eventsWanted, so a mask of 0 admits none of them.
    if (!errorFrameOfEvent(event, frame) || !selector.eventMaskGiven)
        return eventsWanted;
    return (frame.canId & CAN_ERROR_MASK & selector.eventMask) != 0;
}

std::string interfaceName(uint32_t net) {
    return NET_PREFIX + std::to_string(net);
}

} // namespace qelva::tool
