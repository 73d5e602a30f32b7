/*
 * Edits and queries a port's filter, kept in two forms: a bit per key for 11-bit and event
 * identifiers, and a bounded list of inclusive ranges for 29-bit ones. The list stays ascending
 * and free of overlap, which the binary search in filterAdmits relies on. Both edits cut the given
 * span out of the list into a local array first and copy back only a result that fits, so a
 * refused change leaves the filter as it was.
 */
#include "shared_filter.h"

#include <algorithm>
#include <cstring>

namespace qelva::virtual_bus {

namespace {

using Range = uint32_t[2];

void setBits(uint32_t *words, uint32_t first, uint32_t last, bool on) {
    for (uint32_t bit = first; bit <= last; ++bit) {
        uint32_t mask = 1u << (bit % 32);
        words[bit / 32] = on ? (words[bit / 32] | mask) : (words[bit / 32] & ~mask);
    }
}

bool bitSet(const uint32_t *words, uint32_t bit) {
    return (words[bit / 32] >> (bit % 32)) & 1u;
}

// The 29-bit ranges with first..last taken out, into out; the count of ranges.
uint32_t cutExtended(const SharedFilter &filter, uint32_t first, uint32_t last, uint32_t (*out)[2],
                     uint32_t room) {
    uint32_t count = 0;
    auto put = [&](uint32_t a, uint32_t b) {
        if (count < room) {
            out[count][0] = a;
            out[count][1] = b;
        }
        // Counts on past room, so that the caller can tell from the result that ranges were
        // dropped.
        ++count;
    };
    uint32_t ranges = std::min(filter.extendedCount, EXTENDED_RANGES_MAX);
    for (uint32_t i = 0; i < ranges; ++i) {
        uint32_t a = filter.extended[i][0], b = filter.extended[i][1];
        if (b < first || a > last) {
            put(a, b);
            continue;
        }
        // A range that reaches past both ends of the cut leaves two pieces: 10..40 without 20..30
        // gives 10..19 and 31..40.
        if (a < first)
            put(a, first - 1);
        if (b > last)
            put(last + 1, b);
    }
    return count;
}

} // namespace

bool filterAdmits(const SharedFilter &filter, uint32_t key) {
    if (key >= EVENT_ID_FIRST)
        return key <= EVENT_ID_LAST && bitSet(filter.events, key - EVENT_ID_FIRST);
    if (key < EXTENDED_ID_FLAG)
        return bitSet(filter.standard, key);
    uint32_t id = key & EXTENDED_ID_MASK;
    uint32_t count = std::min(filter.extendedCount, EXTENDED_RANGES_MAX);
    const Range *end = filter.extended + count;
    // Finds the first range that starts beyond id, so only the one before it can hold id. With
    // 10..20 and 30..40, id 25 stops at 30..40 and is refused because the range before ends at 20.
    const Range *after = std::upper_bound(filter.extended, end, id,
                                          [](uint32_t k, const Range &r) { return k < r[0]; });
    return after != filter.extended && id <= (after - 1)[0][1];
}

bool filterEmpty(const SharedFilter &filter) {
    for (uint32_t word : filter.standard)
        if (word)
            return false;
    for (uint32_t word : filter.events)
        if (word)
            return false;
    return filter.extendedCount == 0;
}

void filterClear(SharedFilter &filter) {
    std::memset(&filter, 0, sizeof filter);
}

bool filterRemove(SharedFilter &filter, uint32_t first, uint32_t last) {
    if (first >= EVENT_ID_FIRST) {
        setBits(filter.events, first - EVENT_ID_FIRST, last - EVENT_ID_FIRST, false);
        return true;
    }
    if (first < EXTENDED_ID_FLAG) {
        setBits(filter.standard, first, last, false);
        return true;
    }
    // One row more than the filter holds: with no overlaps, at most one range can be split in two.
    uint32_t kept[EXTENDED_RANGES_MAX + 1][2];
    uint32_t count = cutExtended(filter, first & EXTENDED_ID_MASK, last & EXTENDED_ID_MASK, kept,
                                 EXTENDED_RANGES_MAX + 1);
    if (count > EXTENDED_RANGES_MAX)
        return false; // a cut in the middle of a range when every range is in use
    std::memcpy(filter.extended, kept, count * sizeof kept[0]);
    filter.extendedCount = count;
    return true;
}

bool filterAdd(SharedFilter &filter, uint32_t first, uint32_t last) {
    if (first >= EVENT_ID_FIRST) {
        setBits(filter.events, first - EVENT_ID_FIRST, last - EVENT_ID_FIRST, true);
        return true;
    }
    if (first < EXTENDED_ID_FLAG) {
        setBits(filter.standard, first, last, true);
        return true;
    }
    uint32_t a = first & EXTENDED_ID_MASK, b = last & EXTENDED_ID_MASK;
    uint32_t ranges[EXTENDED_RANGES_MAX + 2][2];
    uint32_t count = cutExtended(filter, a, b, ranges, EXTENDED_RANGES_MAX + 2);
    if (count > EXTENDED_RANGES_MAX + 1)
        return false;
    // Insert in order, then merge neighbours that touch.
    uint32_t at = 0;
    while (at < count && ranges[at][0] < a)
        ++at;
    std::memmove(ranges + at + 1, ranges + at, (count - at) * sizeof ranges[0]);
    ranges[at][0] = a;
    ranges[at][1] = b;
    ++count;
    uint32_t merged = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Adding 15..25 to 10..20 leaves 10..14 after the cut, and the two join here as 10..25.
        if (merged > 0 && ranges[merged - 1][1] + 1 == ranges[i][0]) {
            ranges[merged - 1][1] = ranges[i][1];
            continue;
        }
        ranges[merged][0] = ranges[i][0];
        ranges[merged][1] = ranges[i][1];
        ++merged;
    }
    // The limit is tested only after merging, because an addition inside an existing range makes
    // three pieces for a moment and must still succeed on a full list.
    if (merged > EXTENDED_RANGES_MAX)
        return false;
    std::memcpy(filter.extended, ranges, merged * sizeof ranges[0]);
    filter.extendedCount = merged;
    return true;
}

} // namespace qelva::virtual_bus
