// A handle's receive filter: the identifiers it admits as sorted, disjoint
// ranges of filter keys (the common plug-in filter's keys), and the kernel's
// CAN_RAW_FILTER set that lets at least those through. Where the kernel's
// list cannot hold the set exactly (more than MAX_KERNEL_FILTERS entries),
// a wider set is installed and the plug-in drops the rest, so a frame the
// filter excludes is never delivered and none it admits is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>
#include <utility>
#include <vector>

namespace qelva::socketcan {

constexpr size_t MAX_KERNEL_FILTERS = 512; // the kernel's CAN_RAW_FILTER_MAX

class ReceiveFilter {
  public:
    bool admits(uint32_t key) const;
    bool empty() const { return ranges_.empty(); }
    void add(uint32_t first, uint32_t last);
    void remove(uint32_t first, uint32_t last);
    const std::vector<std::pair<uint32_t, uint32_t>> &ranges() const { return ranges_; }

  private:
    std::vector<std::pair<uint32_t, uint32_t>> ranges_; // inclusive
};

struct KernelFilterSet {
    std::vector<can_filter> filters; // empty: no frame at all
    bool exact = true;               // false: the plug-in must check every frame
    can_err_mask_t errorMask = 0;    // error frames wanted (an event id is admitted)
};

KernelFilterSet kernelFiltersOf(const ReceiveFilter &filter);

} // namespace qelva::socketcan
