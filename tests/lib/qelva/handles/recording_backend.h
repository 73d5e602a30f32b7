// A backend table for tests: every slot records its call (slot, block,
// arguments) and returns a scripted result; a slot can be made to wait until
// the test lets it go.
#pragma once

#include "handles/handle_access.h"
#include "qelva.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qelva::test {

enum Slot : int {
    slotClose,
    slotGetOverlappedResult,
    slotTake,
    slotRead,
    slotSend,
    slotWrite,
    slotStatus,
    slotIoctl,
    slotTakeT,
    slotReadT,
    slotSendT,
    slotWriteT,
    slotGetOverlappedResultT,
    slotTakeX,
    slotReadX,
    slotSendX,
    slotWriteX,
    slotGetOverlappedResultX,
    slotCount
};

struct RecordedCall {
    int slot;
    HandleBlock *block;
    const void *buffer; // frame buffer, record or argument pointer
    int32_t *count;     // count pointer (or null)
    int32_t countSeen;  // value of the count on entry
    const void *overlapped;
    uint32_t wait;    // wait flag of the overlapped-result family
    uint32_t command; // ioctl command
    uint32_t pair[2]; // words at the ioctl argument, when it is an identifier pair
};

// The recording backend behind one table. The newest instance records every
// call; when it goes, the one before it takes over again.
class RecordingBackend {
  public:
    RecordingBackend();
    ~RecordingBackend();

    const BackendOps &table() const { return table_; }
    BackendOps &editableTable() { return table_; }

    std::vector<RecordedCall> calls();
    void setResult(int slot, QelvaResult result) { results_[slot] = result; }
    // The next call of the slot writes this into *count before returning.
    void setCountBack(int slot, int32_t value) { countBack_[slot] = value; }
    // A record the read slot copies into the caller's buffer.
    void setReadRecord(const FrameRecord &record) { readRecord_ = record; }
    // Second word the ioctl slot leaves in the caller's pair.
    void setPairBack(uint32_t value) {
        pairBack_ = value;
        hasPairBack_ = true;
    }

    // Makes calls of the slot wait inside the backend until release().
    void holdSlot(int slot) { held_[slot] = true; }
    void waitUntilHeld(int callers);
    void release();

    static RecordingBackend *current;
    QelvaResult record(const RecordedCall &call);

  private:
    BackendOps table_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedCall> calls_;
    std::atomic<QelvaResult> results_[slotCount];
    std::atomic<int32_t> countBack_[slotCount];
    std::atomic<bool> held_[slotCount];
    FrameRecord readRecord_{};
    uint32_t pairBack_ = 0;
    bool hasPairBack_ = false;
    int waiting_ = 0;
    bool released_ = false;
    RecordingBackend *previous_;
};

// A live handle over the table, as the open would hand it out.
HandleBlock *openTestHandle(const BackendOps *ops);

} // namespace qelva::test
