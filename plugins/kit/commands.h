// The standard control commands decoded once: the identifier filter's
// commands (QELVA_CMD_ID_ADD_DELETE and QELVA_CMD_ID_REGION, whose pair
// record marks a delete with QELVA_ID_DELETE_FLAG in its first word), and the
// bit-rate commands with and without the X record. A plug-in runs the ones it
// keeps as plain values with runStandardCommand and decodes the others
// itself with decodeCommand.
#pragma once

#include "id_filter.h"
#include "qelva.h"

#include <cstdint>

namespace qelva::kit {

enum class CommandKind {
    FilterChange, // change.first..change.last added or removed
    SetBaudrate,
    GetBaudrate,
    SetBaudrateX,
    GetBaudrateX,
    Other,
};

struct FilterChange {
    bool remove = false;
    uint32_t first = 0; // filter keys, inclusive, in one identifier space
    uint32_t last = 0;
    uint32_t *usedCount = nullptr; // a region's count: set to last - first + 1 when done
    bool empty = false;            // a region of 0 identifiers: nothing to do
};

struct Command {
    CommandKind kind = CommandKind::Other;
    FilterChange change;
    void *argument = nullptr; // the caller's record, for the bit-rate commands
};

// QELVA_INVALID_PARAMETER for a pair that runs backwards or across spaces;
// argument is not null.
QelvaResult decodeCommand(uint32_t command, void *argument, Command &decoded);

// Applies a decoded filter change (and writes a region's count back).
// Throws std::bad_alloc.
void applyFilterChange(const FilterChange &change, IdFilter &filter);

// The bit rates of a handle that keeps them as values only.
struct KeptBaudrates {
    uint32_t baudrate = NO_BAUDRATE;
    QelvaBaudrateX baudrateX{};
};

// Runs a filter or bit-rate command; QELVA_NOT_SUPPORTED for every other
// command. Throws std::bad_alloc.
QelvaResult runStandardCommand(uint32_t command, void *argument, IdFilter &filter,
                               KeptBaudrates &rates);

} // namespace qelva::kit
