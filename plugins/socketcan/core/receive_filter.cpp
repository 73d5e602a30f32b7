#include "receive_filter.h"

#include "qelva.h"

#include <algorithm>
#include <linux/can/error.h>

namespace qelva::socketcan {

namespace {

// A range of one identifier space as aligned power-of-two blocks, each one
// kernel filter (identifier and mask; remote and data frames alike).
void addBlocks(uint32_t first, uint32_t last, uint32_t idBits, canid_t spaceFlag,
               std::vector<can_filter> &out) {
    uint32_t spaceMask = idBits == 29 ? CAN_EFF_MASK : CAN_SFF_MASK;
    uint64_t at = first;
    while (at <= last) {
        uint32_t size = 1;
        while (size <= spaceMask && (at & (size * 2 - 1)) == 0 && at + size * 2 - 1 <= last)
            size *= 2;
        can_filter filter;
        filter.can_id = static_cast<canid_t>(at) | spaceFlag;
        filter.can_mask = (spaceMask & ~(size - 1)) | CAN_EFF_FLAG;
        out.push_back(filter);
        at += size;
    }
}

void wholeSpace(canid_t spaceFlag, std::vector<can_filter> &out) {
    can_filter filter;
    filter.can_id = spaceFlag;
    filter.can_mask = CAN_EFF_FLAG;
    out.push_back(filter);
}

} // namespace

KernelFilterSet kernelFiltersOf(const qelva::kit::IdFilter &filter) {
    KernelFilterSet set;
    std::vector<can_filter> standard, extended;
    // A range may run from one identifier space into the next: each part
    // is taken in its own space.
    constexpr struct {
        uint32_t first, last;
    } SPACES[] = {{0, STANDARD_ID_MASK},
                  {EXTENDED_ID_FLAG, EXTENDED_ID_FLAG | EXTENDED_ID_MASK},
                  {EVENT_ID_FIRST, EVENT_ID_LAST}};
    for (const auto &range : filter.ranges()) {
        for (const auto &space : SPACES) {
            uint32_t first = std::max(range.first, space.first);
            uint32_t last = std::min(range.second, space.last);
            if (first > last)
                continue;
            if (space.first == EVENT_ID_FIRST) {
                for (uint32_t event : {EVENT_CONTROLLER_STATE, EVENT_CAN_ERROR})
                    if (first <= event && event <= last)
                        set.errorMask = CAN_ERR_MASK;
            } else if (space.first == EXTENDED_ID_FLAG) {
                addBlocks(first & EXTENDED_ID_MASK, last & EXTENDED_ID_MASK, 29, CAN_EFF_FLAG,
                          extended);
            } else {
                addBlocks(first, last, 11, 0, standard);
            }
        }
    }
    // The error frames travel beside: the event ids are checked in the plug-in.
    if (standard.size() + extended.size() <= MAX_KERNEL_FILTERS) {
        set.filters = standard;
        set.filters.insert(set.filters.end(), extended.begin(), extended.end());
        return set;
    }
    // Too many: the larger space passes whole, the plug-in checks each frame.
    set.exact = false;
    bool extendedWhole = extended.size() >= standard.size();
    std::vector<can_filter> &kept = extendedWhole ? standard : extended;
    if (kept.size() + 1 > MAX_KERNEL_FILTERS) {
        kept.clear();
        wholeSpace(extendedWhole ? 0 : CAN_EFF_FLAG, kept);
    }
    set.filters = kept;
    if (!(extendedWhole ? extended : standard).empty())
        wholeSpace(extendedWhole ? CAN_EFF_FLAG : 0, set.filters);
    return set;
}

} // namespace qelva::socketcan
