/*
 * Reads record batches through one of two families of library calls, chosen once in the
 * constructor. Narrow records are read into timed_ and widened into the target array, so callers
 * see a single format. The array behind receive is overwritten by the next call.
 */
#include "net_reader.h"

#include "clock.h"

#include <algorithm>
#include <cstring>

namespace qelva::tool {

NetReader::NetReader(QelvaHandle handle)
    : handle_(handle), records_(READ_BATCH), timed_(READ_BATCH) {
    int32_t none = 0;
    // Asks for no records; any result but QELVA_NOT_IMPLEMENTED, errors included, selects the wide
    // format.
    extended_ = canTakeX(handle, records_.data(), &none) != QELVA_NOT_IMPLEMENTED;
}

QelvaResult NetReader::receive(bool wait, int32_t &count) {
    count = READ_BATCH;
    return receiveInto(wait, records_.data(), count);
}

QelvaResult NetReader::receiveInto(bool wait, FrameRecordX *records, int32_t &count) {
    if (extended_)
        return wait ? canReadX(handle_, records, &count, nullptr)
                    : canTakeX(handle_, records, &count);
    // timed_ holds READ_BATCH records, so a larger request must be cut.
    count = std::min(count, READ_BATCH);
    QelvaResult result = wait ? canReadT(handle_, timed_.data(), &count, nullptr)
                              : canTakeT(handle_, timed_.data(), &count);
    for (int32_t index = 0; result == 0 && index < count; ++index) {
        FrameRecordX &record = records[index];
        const FrameRecordT &timed = timed_[size_t(index)];
        record = FrameRecordX{};
        record.id = timed.id;
        record.len = timed.len;
        record.timestampLow = timed.timestampLow;
        record.timestampHigh = timed.timestampHigh;
        std::memcpy(record.data, timed.data, sizeof timed.data);
    }
    return result;
}

uint64_t timestampOf(const FrameRecordX &record) {
    // Widening comes before the shift so that the high half survives: high 1 and low 5 give
    // 4294967301.
    uint64_t stamp = uint64_t(record.timestampHigh) << 32 | record.timestampLow;
    return stamp != 0 ? stamp : monotonicUs();
}

} // namespace qelva::tool
