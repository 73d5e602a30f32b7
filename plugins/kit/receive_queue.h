// A handle's receive queue: a ring of frames of fixed capacity. When it is
// full the newest frame is dropped and counted, and the loss is reported
// once by the next take or read. Not locked: its owner's lock guards it.
#pragma once

#include "frame.h"

#include <cstddef>
#include <vector>

namespace qelva::kit {

class ReceiveQueue {
  public:
    void reset(size_t capacity); // empties the queue and sets its capacity
    void release();              // gives the ring's memory back

    // Appends a copy; false when the queue was full and the frame was dropped.
    bool push(const Frame &frame);
    const Frame &front() const { return ring_[head_]; }
    void pop();
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // True once after one or more drops; clears the report.
    bool takeLossReport();
    bool lossPending() const { return lossPending_; }
    uint64_t dropped() const { return dropped_; }

  private:
    std::vector<Frame> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
    uint64_t dropped_ = 0;
    bool lossPending_ = false;
};

} // namespace qelva::kit
