// The twelve frame transfers (take, read, send, write in the three record
// formats) as the application calls them, with what each must send the
// driver, and the three collections of overlapped results.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <ostream>

namespace qelva::test {

enum class Family { take, read, send, write };

using TransferCall = QelvaResult (*)(QelvaHandle, void *buffer, int32_t *count,
                                     QelvaOverlapped *callersRecord);
using CollectCall = QelvaResult (*)(QelvaHandle, QelvaOverlapped *record, int32_t *count,
                                    uint32_t wait);

struct Transfer {
    const char *name;
    Family family;
    uint32_t recordSize;
    uint32_t controlCode;
    TransferCall call;   // take and send ignore the record argument
    CollectCall collect; // the collection of the same record format
};

// Take hands the caller's records to the driver and gets records back in
// their place; read only receives; send and write only hand records over.
inline bool sendsRecords(Family family) {
    return family != Family::read;
}
inline bool receivesRecords(Family family) {
    return family == Family::take || family == Family::read;
}
inline bool takesCallersRecord(Family family) {
    return family == Family::read || family == Family::write;
}
inline bool busyWhenNothingMoved(Family family) {
    return family == Family::send || family == Family::write;
}

extern const Transfer allTransfers[12];
extern const Transfer sendingTransfers[6];      // send and write
extern const Transfer callerRecordTransfers[6]; // read and write

inline std::ostream &operator<<(std::ostream &out, const Transfer &transfer) {
    return out << transfer.name;
}

} // namespace qelva::test
