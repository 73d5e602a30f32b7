/*
 * Parses a net with its optional bit rate and filters, and decides which frames and events pass.
 * An identifier filter here belongs to one width, 11-bit or 29-bit, fixed by how its identifier
 * was written. parseNetSelector cuts the text at '@' and the commas and passes each piece to
 * parseFilter; admitsFrame and admitsEvent then read the finished selector. A parser returns
 * nullptr for success, otherwise the refusal text.
 */
#include "net_selector.h"

#include "arguments.h"

#include <cstring>

namespace {

constexpr const char *NET_PREFIX = "qelva";
constexpr uint32_t LAST_NAMED_EVENT = 30;

const char *parseHex(const std::string &text, uint32_t &value) {
    // Eight digits fill 32 bits, so the shifts below lose nothing.
    if (text.empty() || text.size() > 8)
        return "expected 1 to 8 hex digits";
    value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0)
            return "expected hex digits";
        value = value << 4 | uint32_t(digit);
    }
    return nullptr;
}

const char *parseFilter(const std::string &text, NetSelector &selector) {
    if (text == "j" || text == "J") {
        selector.join = true;
        return nullptr;
    }
    // There is a first character to look at because parseNetSelector refuses empty filters.
    if (text[0] == '#') {
        selector.eventMaskGiven = true;
        if (parseHex(text.substr(1), selector.eventMask) != nullptr)
            return "an event mask is '#' and 1 to 8 hex digits";
        return nullptr;
    }
    // Splits at the first mark; a second one ends up in the mask's text and is refused there as no
    // hex digit.
    size_t mark = text.find_first_of(":~");
    if (mark == std::string::npos)
        return "a filter is ID:MASK, ID~MASK, #EVENTMASK or j";
    IdFilter filter{};
    std::string id = text.substr(0, mark);
    if (parseHex(id, filter.id) != nullptr ||
        parseHex(text.substr(mark + 1), filter.mask) != nullptr)
        return "a filter's identifier and mask are 1 to 8 hex digits";
    filter.inverted = text[mark] == '~';
    // More than three digits mean 29-bit, leading zeros included: 123 is 11-bit, 0123 is 29-bit,
    // and FFF is 29-bit because it exceeds 7FF.
    filter.extended = id.size() > 3 || filter.id > STANDARD_ID_MASK;
    if (filter.extended && filter.id > EXTENDED_ID_MASK)
        return "a 29-bit identifier is at most 1FFFFFFF";
    selector.filters.push_back(filter);
    return nullptr;
}

bool matches(const IdFilter &filter, const CanFrame &frame) {
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    // A frame of the other width never equals the identifier, so a plain filter misses it and an
    // inverted one matches: 123~7FF matches every 29-bit frame.
    if (extended != filter.extended)
        return filter.inverted;
    uint32_t id = frame.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    // Both sides are masked, so 123:7F0 covers 120 to 12F.
    bool same = (id & filter.mask) == (filter.id & filter.mask);
    return same != filter.inverted;
}

} // namespace

const char *parseNetName(const char *text, uint32_t &net) {
    const char *digits = std::strncmp(text, NET_PREFIX, std::strlen(NET_PREFIX)) == 0
                             ? text + std::strlen(NET_PREFIX)
                             : text;
    uint64_t value = 0;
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
        size_t next = whole.find(',', comma + 1);
        // For the last filter npos takes the rest. In qelva0,123:7FF,j the commas are at 6 and 14,
        // so the first filter has 14 - 6 - 1 = 7 characters.
        std::string filter =
            whole.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        if (filter.empty())
            return "empty filter after ','";
        if (const char *why = parseFilter(filter, selector))
            return why;
        comma = next;
    }
    return nullptr;
}

bool admitsFrame(const NetSelector &selector, const CanFrame &frame) {
    if (selector.filters.empty())
        return true;
    // The first decisive filter ends the loop: a miss under join, a match otherwise.
    for (const IdFilter &filter : selector.filters) {
        bool match = matches(filter, frame);
        if (selector.join && !match)
            return false;
        if (!selector.join && match)
            return true;
    }
    // Reaching the end means that all matched under join, or that none did without it.
    return selector.join;
}

bool admitsEvent(const NetSelector &selector, uint32_t eventId, bool eventsWanted) {
    if (!selector.eventMaskGiven)
        return eventsWanted;
    // The subtraction is unsigned, so an id below EVENT_ID_FIRST becomes a large number and shares
    // bit 31 with those past LAST_NAMED_EVENT.
    uint32_t number = eventId - EVENT_ID_FIRST;
    uint32_t bit = number <= LAST_NAMED_EVENT ? number : 31;
    // A mask of 80000001 admits the event numbered 0 and those on bit 31.
    return (selector.eventMask >> bit & 1) != 0;
}

std::string interfaceName(uint32_t net) {
    return NET_PREFIX + std::to_string(net);
}
