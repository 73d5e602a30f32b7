// A handle's receive filter: the set of identifiers it admits, kept as
// sorted, disjoint ranges of filter keys. A key is the identifier word
// reduced to what names a frame: 0..0x7FF for 11-bit identifiers,
// EXTENDED_ID_FLAG | 29 bits for extended ones, the event identifiers as
// they are.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qelva::kit {

uint32_t filterKey(uint32_t idWord);

// The last key of the identifier space that holds key (11-bit, extended or events).
uint32_t lastKeyOfSpace(uint32_t key);

class IdFilter {
  public:
    bool admits(uint32_t key) const;
    bool empty() const { return ranges_.empty(); }
    void add(uint32_t first, uint32_t last);
    void remove(uint32_t first, uint32_t last);
    void clear() { ranges_.clear(); }
    // The admitted keys: inclusive ranges, sorted, disjoint.
    const std::vector<std::pair<uint32_t, uint32_t>> &ranges() const { return ranges_; }

  private:
    std::vector<std::pair<uint32_t, uint32_t>> ranges_; // inclusive, sorted, disjoint
};

} // namespace qelva::kit
