// Takes or reads batches of records from one net in the widest format its
// backend has: FrameRecordX (frames of every kind), else FrameRecordT.
#pragma once

#include "qelva.h"

#include <vector>

namespace qelva::tool {

constexpr int32_t READ_BATCH = 512;

class NetReader {
  public:
    explicit NetReader(QelvaHandle handle);
    // Waits up to the handle's receive timeout (wait) or takes what is there.
    QelvaResult receive(bool wait, int32_t &count);
    const FrameRecordX &record(int32_t index) const { return records_[size_t(index)]; }
    // The same into the caller's records: at most `count` of them (never more
    // than READ_BATCH from a backend without FrameRecordX); `count` is then
    // the number read.
    QelvaResult receiveInto(bool wait, FrameRecordX *records, int32_t &count);

  private:
    QelvaHandle handle_;
    bool extended_ = false;
    std::vector<FrameRecordX> records_;
    std::vector<FrameRecordT> timed_;
};

// The record's timestamp in microseconds, or the host's monotonic clock
// when the backend gave none.
uint64_t timestampOf(const FrameRecordX &record);

} // namespace qelva::tool
