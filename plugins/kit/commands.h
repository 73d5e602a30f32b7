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
#include <cstring>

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

// Runs a decoded filter change through apply(remove, first, last), a
// QelvaResult, and writes a region's count back when it succeeds: for a
// plug-in whose filter lives elsewhere (a shared segment, the kernel).
template <typename Apply> QelvaResult runFilterChange(const FilterChange &change, Apply apply) {
    if (change.empty)
        return QELVA_SUCCESS;
    if (QelvaResult refused = apply(change.remove, change.first, change.last))
        return refused;
    if (change.usedCount != nullptr)
        *change.usedCount = change.last - change.first + 1;
    return QELVA_SUCCESS;
}

// A plug-in's commands: the filter commands decoded and run through
// changeFilter(remove, first, last), every other one through
// other(command, argument).
template <typename ChangeFilter, typename Other>
QelvaResult runCommand(uint32_t command, void *argument, ChangeFilter changeFilter, Other other) {
    Command decoded;
    if (QelvaResult refused = decodeCommand(command, argument, decoded))
        return refused;
    if (decoded.kind != CommandKind::FilterChange)
        return other(command, argument);
    return runFilterChange(decoded.change, changeFilter);
}

// Applies a decoded filter change (and writes a region's count back).
// Throws std::bad_alloc.
void applyFilterChange(const FilterChange &change, IdFilter &filter);

// A command's argument record, read and written whole (the caller's memory
// need not be aligned).
template <typename Value> Value argumentOf(const void *argument) {
    Value value;
    std::memcpy(&value, argument, sizeof value);
    return value;
}
template <typename Value> void answer(void *argument, const Value &value) {
    std::memcpy(argument, &value, sizeof value);
}

// The bit rates of a handle that keeps them as values only.
struct KeptBaudrates {
    uint32_t baudrate = NO_BAUDRATE;
    QelvaBaudrateX baudrateX{};
};

// Runs a filter or bit-rate command; QELVA_NOT_SUPPORTED for every other
// command. Throws std::bad_alloc.
QelvaResult runStandardCommand(uint32_t command, void *argument, IdFilter &filter,
                               KeptBaudrates &rates);

// The clock commands of a plug-in with a clock of its own: the clock now in
// microseconds, and its ticks per second, each in 8 bytes.
constexpr uint32_t CMD_READ_CLOCK = 7;
constexpr uint32_t CMD_CLOCK_FREQUENCY = 8;
constexpr uint64_t CLOCK_FREQUENCY = 1000000;

// Answers a clock command with nowUs(); false for every other command.
template <typename NowUs> bool answerClock(uint32_t command, void *argument, NowUs nowUs) {
    if (command == CMD_READ_CLOCK)
        answer(argument, static_cast<uint64_t>(nowUs()));
    else if (command == CMD_CLOCK_FREQUENCY)
        answer(argument, CLOCK_FREQUENCY);
    else
        return false;
    return true;
}

} // namespace qelva::kit
