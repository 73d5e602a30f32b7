// The plug-in suites' handle that admits every identifier: the 11-bit and
// the 29-bit space, and where the plug-in has events, the event identifiers.
#pragma once

#include "qelva.h"

#include <gtest/gtest.h>

namespace qelva::test {

inline void admitSpaces(QelvaHandle handle, bool events) {
    struct Space {
        uint32_t first, count;
    };
    const Space spaces[] = {{0, 0x800}, {EXTENDED_ID_FLAG, 0x20000000}, {EVENT_ID_FIRST, 0x100}};
    for (const Space &space : spaces) {
        if (space.first == EVENT_ID_FIRST && !events)
            continue;
        uint32_t count = space.count;
        EXPECT_EQ(canIdRegionAdd(handle, space.first, &count), QELVA_SUCCESS)
            << "region from " << std::hex << space.first;
    }
}

} // namespace qelva::test
