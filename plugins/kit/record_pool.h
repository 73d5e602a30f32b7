// Records a plug-in keeps per handle (what pluginExtension leads to), never
// freed, only reused: the library may still call an operation of a handle
// after its close has returned, and such a call must find memory it can
// lock. Taking and giving back are locked; records never move.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

namespace qelva::kit {

template <typename Record> class RecordPool {
  public:
    // A free record, or a new one. Throws std::bad_alloc.
    Record &take() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!free_.empty()) {
            Record *record = free_.back();
            free_.pop_back();
            return *record;
        }
        free_.reserve(records_.size() + 1); // so that giving back never allocates
        return records_.emplace_back();
    }
    // Gives a record back for reuse; it stays valid. Never allocates.
    void giveBack(Record &record) {
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(&record);
    }

  private:
    std::mutex lock_;
    std::deque<Record> records_; // a deque never moves what it holds
    std::vector<Record *> free_;
};

} // namespace qelva::kit
