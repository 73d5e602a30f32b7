// Counts heap allocations of the process (operator new) so that a benchmark
// can report allocations per call.
#pragma once

#include <cstdint>

namespace qelva::bench {
uint64_t heapAllocations();
} // namespace qelva::bench
