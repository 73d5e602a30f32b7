// The records dump has read, between the threads that read the nets and the
// one that formats and writes them: a reader never waits for the disk or the
// terminal, so a slow write does not let a receive queue overflow. Bounded: a
// reader waits when the writer is that far behind. Buffers go round between
// the threads instead of being allocated for each batch.
#pragma once

#include "qelva.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace qelva::tool {

struct RecordBatch {
    void *source = nullptr; // the net's reader
    std::vector<FrameRecordX> records;
};

class BatchQueue {
  public:
    explicit BatchQueue(size_t mostBatches) : mostBatches_(mostBatches) {}
    // An empty batch to fill, from the buffers the writer gave back.
    RecordBatch spare();
    void push(RecordBatch &&batch);
    // Waits up to `wait` for batches and moves every waiting one out (none
    // when the time ran out); false once closed and empty.
    bool popAll(std::vector<RecordBatch> &batches, std::chrono::milliseconds wait);
    void giveBack(std::vector<RecordBatch> &batches);
    // No more pushes: the writer ends when it has taken the rest.
    void close();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<RecordBatch> batches_;
    std::vector<RecordBatch> spares_;
    size_t mostBatches_;
    bool closed_ = false;
};

} // namespace qelva::tool
