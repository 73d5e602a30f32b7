/*
 * Reduces identifier words to keys and keeps the admitted ones as a sorted list of inclusive
 * ranges. Lookups are binary searches, which rely on add and remove leaving the ranges sorted and
 * disjoint.
 */
#include "id_filter.h"

#include "qelva.h"

#include <algorithm>

namespace qelva::kit {

uint32_t filterKey(uint32_t idWord) {
    if (QELVA_IS_EVENT_ID(idWord))
        return idWord;
    if (idWord & EXTENDED_ID_FLAG)
        return EXTENDED_ID_FLAG | (idWord & EXTENDED_ID_MASK);
    return idWord & STANDARD_ID_MASK;
}

uint32_t lastKeyOfSpace(uint32_t key) {
    if (key >= EVENT_ID_FIRST)
        return EVENT_ID_LAST;
    if (key >= EXTENDED_ID_FLAG)
        return EXTENDED_ID_FLAG | EXTENDED_ID_MASK;
    return STANDARD_ID_MASK;
}

bool IdFilter::admits(uint32_t key) const {
    // Finds the first range starting beyond the key; only the range before it can hold the key.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), key,
                                  [](uint32_t k, const auto &range) { return k < range.first; });
    return after != ranges_.begin() && key <= std::prev(after)->second;
}

void IdFilter::add(uint32_t first, uint32_t last) {
    // Cutting the new span out first leaves no overlap, so only exact neighbours remain to be
    // merged.
    remove(first, last);
    auto at = std::lower_bound(ranges_.begin(), ranges_.end(), std::make_pair(first, last));
    at = ranges_.insert(at, {first, last});
    // Merge with touching neighbours so that the ranges stay few.
    if (at != ranges_.begin() && std::prev(at)->second + 1 == first) {
        std::prev(at)->second = last;
        at = std::prev(ranges_.erase(at));
    }
    auto next = std::next(at);
    if (next != ranges_.end() && at->second + 1 == next->first) {
        at->second = next->second;
        ranges_.erase(next);
    }
}

void IdFilter::remove(uint32_t first, uint32_t last) {
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    kept.reserve(ranges_.size() + 1);
    for (const auto &range : ranges_) {
        if (range.second < first || range.first > last) {
            kept.push_back(range);
            continue;
        }
        // A range may leave a piece on both sides: removing 0x100..0x1FF from 0..0x7FF keeps
        // 0..0xFF and 0x200..0x7FF. The comparisons also keep first - 1 and last + 1 from
        // wrapping.
        if (range.first < first)
            kept.emplace_back(range.first, first - 1);
        if (range.second > last)
            kept.emplace_back(last + 1, range.second);
    }
    ranges_.swap(kept);
}

} // namespace qelva::kit
