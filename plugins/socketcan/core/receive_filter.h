// The kernel's CAN_RAW_FILTER set for a handle's receive filter (the kit's
// IdFilter): it lets at least the admitted identifiers through. Where the kernel's
// list cannot hold the set exactly (more than MAX_KERNEL_FILTERS entries),
// a wider set is installed and the plug-in drops the rest, so a frame the
// filter excludes is never delivered and none it admits is lost.
#pragma once

#include "id_filter.h"

#include <cstddef>
#include <cstdint>
#include <linux/can.h>
#include <vector>

namespace qelva::socketcan {

constexpr size_t MAX_KERNEL_FILTERS = 512; // the kernel's CAN_RAW_FILTER_MAX

struct KernelFilterSet {
    std::vector<can_filter> filters; // empty: no frame at all
    bool exact = true;               // false: the plug-in must check every frame
    can_err_mask_t errorMask = 0;    // error frames wanted (an event id is admitted)
};

KernelFilterSet kernelFiltersOf(const qelva::kit::IdFilter &filter);

} // namespace qelva::socketcan
