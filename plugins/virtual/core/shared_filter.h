// A port's identifier filter in the shared segment. A key is the identifier
// word reduced to what names a frame: 0..0x7FF for 11-bit identifiers,
// EXTENDED_ID_FLAG | 29 bits for extended ones, the event identifiers as they
// are. The three spaces are separate.
#pragma once

#include "id_filter.h"
#include "layout.h"

namespace qelva::virtual_bus {

// The filter keys of the plug-ins' common receive filter.
using qelva::kit::filterKey;
using qelva::kit::lastKeyOfSpace;

bool filterAdmits(const SharedFilter &filter, uint32_t key);
bool filterEmpty(const SharedFilter &filter);
void filterClear(SharedFilter &filter);
// Keys first..last of one space; false (filter unchanged) when the 29-bit
// ranges would not fit.
bool filterAdd(SharedFilter &filter, uint32_t first, uint32_t last);
bool filterRemove(SharedFilter &filter, uint32_t first, uint32_t last);

} // namespace qelva::virtual_bus
