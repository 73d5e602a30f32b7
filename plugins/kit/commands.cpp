/*
 * Decodes control commands into a Command and runs the filter and bit-rate ones on plain values.
 * Decoding changes neither the filter nor the caller's record; runStandardCommand then acts on the
 * decoded kind, and a filter change goes through runFilterChange, which writes a region's count
 * back last.
 */
#include "commands.h"

#include <algorithm>
#include <cstring>

namespace qelva::kit {

namespace {

// {first, last} identifier words.
QelvaResult decodePair(const uint32_t *pair, FilterChange &change) {
    // The first word alone decides between add and delete; the flag is masked off the second and
    // otherwise ignored.
    change.remove = (pair[0] & QELVA_ID_DELETE_FLAG) != 0;
    change.first = filterKey(pair[0] & ~QELVA_ID_DELETE_FLAG);
    change.last = filterKey(pair[1] & ~QELVA_ID_DELETE_FLAG);
    // Two keys share an identifier space exactly when that space's last key is the same for both.
    if (change.last < change.first || lastKeyOfSpace(change.first) != lastKeyOfSpace(change.last))
        return QELVA_INVALID_PARAMETER;
    return QELVA_SUCCESS;
}

// {first identifier word, count}: cut at the end of its identifier space.
QelvaResult decodeRegion(uint32_t *pair, FilterChange &change) {
    change.remove = (pair[0] & QELVA_ID_DELETE_FLAG) != 0;
    change.first = filterKey(pair[0] & ~QELVA_ID_DELETE_FLAG);
    change.empty = pair[1] == 0;
    if (change.empty)
        return QELVA_SUCCESS;
    // Computed in 64 bits so that a large count cannot wrap past the 32-bit keys. From key 10 a
    // count of 5 wants 14; if the space ended at 12, last would be 12 and the count written back
    // 3.
    uint64_t wantedLast = static_cast<uint64_t>(change.first) + pair[1] - 1;
    change.last =
        static_cast<uint32_t>(std::min<uint64_t>(wantedLast, lastKeyOfSpace(change.first)));
    // Points into the caller's record, which must therefore outlive the change.
    change.usedCount = &pair[1];
    return QELVA_SUCCESS;
}

} // namespace

QelvaResult decodeCommand(uint32_t command, void *argument, Command &decoded) {
    decoded = Command{};
    decoded.argument = argument;
    switch (command) {
    case QELVA_CMD_ID_ADD_DELETE:
        decoded.kind = CommandKind::FilterChange;
        return decodePair(static_cast<uint32_t *>(argument), decoded.change);
    case QELVA_CMD_ID_REGION:
        decoded.kind = CommandKind::FilterChange;
        return decodeRegion(static_cast<uint32_t *>(argument), decoded.change);
    case QELVA_CMD_SET_BAUDRATE:
        decoded.kind = CommandKind::SetBaudrate;
        return QELVA_SUCCESS;
    case QELVA_CMD_GET_BAUDRATE:
        decoded.kind = CommandKind::GetBaudrate;
        return QELVA_SUCCESS;
    case QELVA_CMD_SET_BAUDRATE_X:
        decoded.kind = CommandKind::SetBaudrateX;
        return QELVA_SUCCESS;
    case QELVA_CMD_GET_BAUDRATE_X:
        decoded.kind = CommandKind::GetBaudrateX;
        return QELVA_SUCCESS;
    // An unknown command is no error here: kind stays Other, and the caller decides what to do
    // with it.
    default:
        return QELVA_SUCCESS;
    }
}

void applyFilterChange(const FilterChange &change, IdFilter &filter) {
    runFilterChange(change, [&filter](bool remove, uint32_t first, uint32_t last) {
        if (remove)
            filter.remove(first, last);
        else
            filter.add(first, last);
        // Reached only if the filter call did not throw, so a failed allocation leaves the
        // region's count as the caller wrote it.
        return QELVA_SUCCESS;
    });
}

QelvaResult runStandardCommand(uint32_t command, void *argument, IdFilter &filter,
                               KeptBaudrates &rates) {
    Command decoded;
    // Relies on QELVA_SUCCESS being zero: a nonzero result is returned before the filter or rates
    // are touched.
    if (QelvaResult refused = decodeCommand(command, argument, decoded))
        return refused;
    switch (decoded.kind) {
    case CommandKind::FilterChange:
        applyFilterChange(decoded.change, filter);
        return QELVA_SUCCESS;
    case CommandKind::SetBaudrate:
        rates.baudrate = argumentOf<uint32_t>(argument);
        return QELVA_SUCCESS;
    case CommandKind::GetBaudrate:
        answer(argument, rates.baudrate);
        return QELVA_SUCCESS;
    case CommandKind::SetBaudrateX:
        rates.baudrateX = argumentOf<QelvaBaudrateX>(argument);
        return QELVA_SUCCESS;
    case CommandKind::GetBaudrateX:
        answer(argument, rates.baudrateX);
        return QELVA_SUCCESS;
    case CommandKind::Other:
        break;
    }
    return QELVA_NOT_SUPPORTED;
}

} // namespace qelva::kit
