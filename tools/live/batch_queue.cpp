#include "batch_queue.h"

namespace qelva::tool {

RecordBatch BatchQueue::spare() {
    std::lock_guard<std::mutex> hold(lock_);
    if (spares_.empty())
        return RecordBatch{};
    RecordBatch batch = std::move(spares_.back());
    spares_.pop_back();
    batch.records.clear();
    return batch;
}

void BatchQueue::push(RecordBatch &&batch) {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return closed_ || batches_.size() < mostBatches_; });
    batches_.push_back(std::move(batch));
    changed_.notify_all();
}

bool BatchQueue::popAll(std::vector<RecordBatch> &batches, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait_for(held, wait, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty())
        return !closed_;
    while (!batches_.empty()) {
        batches.push_back(std::move(batches_.front()));
        batches_.pop_front();
    }
    changed_.notify_all();
    return true;
}

void BatchQueue::giveBack(std::vector<RecordBatch> &batches) {
    std::lock_guard<std::mutex> hold(lock_);
    for (RecordBatch &batch : batches)
        spares_.push_back(std::move(batch));
    batches.clear();
}

void BatchQueue::close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changed_.notify_all();
}

} // namespace qelva::tool
