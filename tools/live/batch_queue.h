// The records dump has read, between the threads that read the nets and the
// one that formats and writes them: a reader never waits for the disk or the
// terminal, so a slow write does not let a receive queue overflow. Each net
// has a ring of records of its own, which its reader reads into and the
// writer formats from, with no copy, no lock and no allocation per batch.
// Bounded: a reader waits only when the writer is a whole ring behind.
//
// While records keep coming the writer looks for them in short naps, so that
// a reader publishing a batch makes no system call; only a writer that found
// nothing for a while sleeps until a reader wakes it.
#pragma once

#include "qelva.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qelva::tool {

class RecordRing {
  public:
    explicit RecordRing(size_t capacity);
    // The reader's side: where the next records may go, and how many fit
    // there in one piece (0 when the ring is full).
    FrameRecordX *room(size_t &count);
    void publish(size_t count);
    // The writer's side: the oldest published records, in one piece.
    const FrameRecordX *ready(size_t &count) const;
    void release(size_t count);
    bool empty() const;

  private:
    std::unique_ptr<FrameRecordX[]> slots_;
    size_t capacity_;
    alignas(64) std::atomic<uint64_t> published_{0}; // written by the reader only
    alignas(64) std::atomic<uint64_t> released_{0};  // written by the writer only
};

class BatchQueue {
  public:
    // A ring of `capacityEach` records for each of `rings` nets.
    BatchQueue(size_t rings, size_t capacityEach);
    size_t rings() const { return rings_.size(); }
    RecordRing &ring(size_t index) { return *rings_[index]; }

    // A reader: room in its ring, waiting up to `wait` while the writer is a
    // whole ring behind; null when there is still none.
    FrameRecordX *room(size_t ring, size_t &count, std::chrono::microseconds wait);
    // Publishes records written at room() and wakes a sleeping writer.
    void publish(size_t ring, size_t count);

    // The writer: waits until a ring holds records (true), `idle` passed
    // without any (true, time to flush), or the queue is closed and every
    // ring empty (false).
    bool awaitRecords(std::chrono::microseconds idle);
    // No more records: the writer ends when it has taken the rest.
    void close();

  private:
    bool anyReady() const;

    std::vector<std::unique_ptr<RecordRing>> rings_;
    std::mutex lock_;
    std::condition_variable rung_;
    std::atomic<bool> writerSleeping_{false};
    std::atomic<bool> closed_{false};
    std::chrono::steady_clock::time_point lastRecords_; // the writer's last find
};

} // namespace qelva::tool
