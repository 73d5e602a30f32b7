/*
 * Stores frames in a ring where head_ is the oldest and size_ counts those held; push appends, pop
 * advances head_.
 */
#include "receive_queue.h"

namespace qelva::kit {

void ReceiveQueue::reset(size_t capacity) {
    ring_.assign(capacity, Frame{});
    head_ = 0;
    size_ = 0;
    dropped_ = 0;
    lossPending_ = false;
}

void ReceiveQueue::release() {
    std::vector<Frame>().swap(ring_);
    head_ = 0;
    size_ = 0;
}

bool ReceiveQueue::push(const Frame &frame) {
    // With no capacity, as after release, this test also refuses the frame before the modulo could
    // divide by zero.
    if (size_ == ring_.size()) {
        ++dropped_;
        lossPending_ = true;
        return false;
    }
    ring_[(head_ + size_) % ring_.size()] = frame;
    ++size_;
    return true;
}

void ReceiveQueue::pop() {
    head_ = (head_ + 1) % ring_.size();
    --size_;
}

bool ReceiveQueue::takeLossReport() {
    bool pending = lossPending_;
    lossPending_ = false;
    return pending;
}

} // namespace qelva::kit
