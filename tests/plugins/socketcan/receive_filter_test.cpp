// The kernel filter sets of a handle's filter: a frame the kernel lets
// through under them is one the filter admits (when exact), and every frame
// the filter admits gets through; checked against the kernel's own matching
// rule over the whole 11-bit space and samples of the 29-bit one.
#include "id_filter.h"
#include "receive_filter.h"

#include "qelva.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using namespace qelva::socketcan;

// The kernel's rule for a CAN_RAW_FILTER list (no inverted entries).
bool kernelPasses(const KernelFilterSet &set, canid_t id) {
    // Entries are alternatives, so one match is enough and an empty list lets nothing through.
    // Both sides are masked, so bits of can_id outside can_mask play no part.
    for (const can_filter &f : set.filters)
        if ((id & f.can_mask) == (f.can_id & f.can_mask))
            return true;
    return false;
}

// Turns a filter key into the kernel's identifier. An extended key trades EXTENDED_ID_FLAG for
// CAN_EFF_FLAG and keeps its 29 bits, so 0x100 stays 0x100 while X | 0x100 becomes CAN_EFF_FLAG |
// 0x100.
canid_t kernelIdOfKey(uint32_t key, bool remote) {
    canid_t id = key >= EXTENDED_ID_FLAG ? CAN_EFF_FLAG | (key & EXTENDED_ID_MASK) : key;
    return remote ? id | CAN_RTR_FLAG : id;
}

// Checks a key as a data frame and as a remote frame. An admitted key must pass under every set;
// an excluded one must be stopped only if the set claims to be exact, since an inexact set may let
// more through.
void expectAgrees(const qelva::kit::IdFilter &filter, const KernelFilterSet &set, uint32_t key) {
    for (bool remote : {false, true}) {
        bool passes = kernelPasses(set, kernelIdOfKey(key, remote));
        if (filter.admits(key)) {
            ASSERT_TRUE(passes) << std::hex << key << " admitted but stopped by the kernel";
        } else if (set.exact) {
            ASSERT_FALSE(passes) << std::hex << key << " excluded but let through";
        }
    }
}

// Guards the neighbours of range ends: 0x7FF + 1 = 0x800 lies in neither identifier space, so it
// must not reach expectAgrees.
bool validKey(uint32_t key) {
    return key <= STANDARD_ID_MASK ||
           (key >= EXTENDED_ID_FLAG && key <= (EXTENDED_ID_FLAG | EXTENDED_ID_MASK));
}

// The field exact is both the expected KernelFilterSet::exact and a switch: false makes filterOf
// add the alternating identifiers to the case.
struct FilterCase {
    const char *intent;
    std::vector<std::pair<uint32_t, uint32_t>> added;
    std::vector<std::pair<uint32_t, uint32_t>> removed;
    bool exact;
};

const uint32_t X = EXTENDED_ID_FLAG;

const FilterCase CASES[] = {
    {"nothing admitted", {}, {}, true},
    {"one 11-bit identifier", {{0x123, 0x123}}, {}, true},
    {"an unaligned 11-bit range", {{0x101, 0x2FE}}, {}, true},
    {"all 11-bit identifiers", {{0, 0x7FF}}, {}, true},
    {"all but one", {{0, 0x7FF}}, {{0x400, 0x400}}, true},
    {"one 29-bit identifier", {{X | 0x1234567, X | 0x1234567}}, {}, true},
    {"an unaligned 29-bit range", {{X | 0x00FF01, X | 0x1FFFF0}}, {}, true},
    {"the same number in both spaces is two identifiers",
     {{0x100, 0x100}, {X | 0x100, X | 0x100}},
     {},
     true},
    {"the extended space and the events, one range in the filter",
     {{X, X | EXTENDED_ID_MASK}, {EVENT_ID_FIRST, EVENT_ID_LAST}},
     {},
     true},
    {"every other 11-bit identifier: more than the kernel's list holds", {}, {}, false},
};

qelva::kit::IdFilter filterOf(const FilterCase &c) {
    qelva::kit::IdFilter filter;
    // Ranges are added before any are removed. "All but one" thus ends as 0..0x3FF and
    // 0x401..0x7FF; the other way round, the add would bring 0x400 back.
    for (auto range : c.added)
        filter.add(range.first, range.second);
    for (auto range : c.removed)
        filter.remove(range.first, range.second);
    // Adds 0, 2, 4 up to 0x7FE: 1024 identifiers with no two adjacent, so no range can join them.
    if (!c.exact)
        for (uint32_t id = 0; id <= 0x7FF; id += 2)
            filter.add(id, id);
    return filter;
}

TEST(KernelFilters, AgreeWithTheFilterOverTheStandardSpaceAndSamplesOfTheExtended) {
    // The fixed seed repeats the same samples in each run. The generator is shared by the cases,
    // so a case inserted in the middle changes the samples of those after it.
    std::mt19937 random(23);
    for (const FilterCase &c : CASES) {
        SCOPED_TRACE(c.intent);
        qelva::kit::IdFilter filter = filterOf(c);
        KernelFilterSet set = kernelFiltersOf(filter);
        EXPECT_EQ(set.exact, c.exact);
        EXPECT_LE(set.filters.size(), MAX_KERNEL_FILTERS);
        for (uint32_t key = 0; key <= 0x7FF; ++key)
            expectAgrees(filter, set, key);
        for (int i = 0; i < 20000; ++i)
            expectAgrees(filter, set, X | (random() & EXTENDED_ID_MASK));
        // Random samples would rarely hit a range's edges, so both ends and the keys just outside
        // are tried: for 0x101..0x2FE also 0x100 and 0x2FF.
        for (auto range : c.added)
            for (uint32_t key : {range.first, range.second, range.first - 1, range.second + 1})
                if (validKey(key) &&
                    qelva::kit::lastKeyOfSpace(key) == qelva::kit::lastKeyOfSpace(range.first))
                    expectAgrees(filter, set, key);
    }
}

TEST(KernelFilters, ErrorFramesOnlyWhenAnErrorEventIsAdmitted) {
    qelva::kit::IdFilter filter;
    filter.add(EVENT_BITRATE, EVENT_BITRATE);
    EXPECT_EQ(kernelFiltersOf(filter).errorMask, 0u);
    filter.add(EVENT_CAN_ERROR, EVENT_CAN_ERROR);
    EXPECT_EQ(kernelFiltersOf(filter).errorMask, CAN_ERR_MASK);
    EXPECT_TRUE(kernelFiltersOf(filter).filters.empty());
}

} // namespace
