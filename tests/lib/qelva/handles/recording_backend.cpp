/*
 * Stub functions fill a backend table; each one packs its arguments into a RecordedCall and hands
 * it to the instance that `current` points to. There record() logs the call under the mutex, parks
 * the caller if its slot is held, then writes the scripted outputs and returns the slot's scripted
 * result. A new instance puts itself in `current` and its destructor puts the previous one back,
 * so instances must go in reverse order of creation. openTestHandle() builds a live handle around
 * such a table without going through canOpen.
 */
#include "recording_backend.h"

#include <cstring>

namespace qelva::test {

// The stubs get no context argument, so this pointer is their one way to an instance; one must
// exist before a stub runs.
RecordingBackend *RecordingBackend::current = nullptr;

namespace {

// Means "leave the caller's count alone", which keeps 0 and negative counts free for scripts.
constexpr int32_t noCountBack = INT32_MIN;

// Copies the count now, because record() may overwrite it later. Fields without a parameter here
// stay zero until the stub sets them.
RecordedCall callOf(int slot, HandleBlock *block, const void *buffer, int32_t *count,
                    const void *overlapped = nullptr) {
    RecordedCall call{};
    call.slot = slot;
    call.block = block;
    call.buffer = buffer;
    call.count = count;
    call.countSeen = count ? *count : 0;
    call.overlapped = overlapped;
    return call;
}

QelvaResult QELVA_CDECL recordClose(HandleBlock *b) {
    return RecordingBackend::current->record(callOf(slotClose, b, nullptr, nullptr));
}
// The slot is a template argument because the table's signature has no room for it; each
// instantiation records under its own slot.
template <int slot>
QelvaResult QELVA_CDECL recordCollect(HandleBlock *b, QelvaOverlapped *o, int32_t *count,
                                      uint32_t wait) {
    RecordedCall call = callOf(slot, b, nullptr, count, o);
    call.wait = wait;
    return RecordingBackend::current->record(call);
}
template <int slot, typename Record>
QelvaResult QELVA_CDECL recordTransfer(HandleBlock *b, Record *buffer, int32_t *count) {
    return RecordingBackend::current->record(callOf(slot, b, buffer, count));
}
template <int slot, typename Record>
QelvaResult QELVA_CDECL recordTransferWithRecord(HandleBlock *b, Record *buffer, int32_t *count,
                                                 QelvaOverlapped *o) {
    return RecordingBackend::current->record(callOf(slot, b, buffer, count, o));
}
QelvaResult QELVA_CDECL recordStatus(HandleBlock *b, StatusRecord *status) {
    return RecordingBackend::current->record(callOf(slotStatus, b, status, nullptr));
}
QelvaResult QELVA_CDECL recordIoctl(HandleBlock *b, uint32_t command, void *argument) {
    RecordedCall call = callOf(slotIoctl, b, argument, nullptr);
    call.command = command;
    // Only these two commands are taken to point at two words; for others the argument is not read
    // and `pair` stays zero.
    if (command == QELVA_CMD_ID_ADD_DELETE || command == QELVA_CMD_ID_REGION)
        std::memcpy(call.pair, argument, sizeof call.pair);
    return RecordingBackend::current->record(call);
}

} // namespace

// The entries are positional. Take and send share a signature, so swapping them would still
// compile but record under the wrong slot.
RecordingBackend::RecordingBackend()
    : table_{recordClose,
             recordCollect<slotGetOverlappedResult>,
             recordTransfer<slotTake, FrameRecord>,
             recordTransferWithRecord<slotRead, FrameRecord>,
             recordTransfer<slotSend, FrameRecord>,
             recordTransferWithRecord<slotWrite, FrameRecord>,
             recordStatus,
             recordIoctl,
             recordTransfer<slotTakeT, FrameRecordT>,
             recordTransferWithRecord<slotReadT, FrameRecordT>,
             recordTransfer<slotSendT, FrameRecordT>,
             recordTransferWithRecord<slotWriteT, FrameRecordT>,
             recordCollect<slotGetOverlappedResultT>,
             recordTransfer<slotTakeX, FrameRecordX>,
             recordTransferWithRecord<slotReadX, FrameRecordX>,
             recordTransfer<slotSendX, FrameRecordX>,
             recordTransferWithRecord<slotWriteX, FrameRecordX>,
             recordCollect<slotGetOverlappedResultX>},
      previous_(current) {
    for (int slot = 0; slot < slotCount; ++slot) {
        results_[slot] = QELVA_SUCCESS;
        countBack_[slot] = noCountBack;
        held_[slot] = false;
    }
    // Published last, after each slot has its defaults.
    current = this;
}

RecordingBackend::~RecordingBackend() {
    current = previous_;
}

QelvaResult RecordingBackend::record(const RecordedCall &call) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(call);
        if (held_[call.slot]) {
            // Counts arrivals and is not lowered again, so waitUntilHeld() sees the total so far.
            ++waiting_;
            changed_.notify_all();
            // `released_` stays true after release(), so later calls to a held slot pass straight
            // through.
            changed_.wait(lock, [&] { return released_; });
        }
    }
    // Read after the wait, so a count scripted while the call was held still applies to it.
    int32_t back = countBack_[call.slot];
    if (call.count && back != noCountBack)
        *call.count = back;
    // Copies exactly one record, whatever the caller's count says.
    if (call.slot == slotRead && call.buffer)
        std::memcpy(const_cast<void *>(call.buffer), &readRecord_, sizeof readRecord_);
    if (call.slot == slotIoctl && hasPairBack_ && call.command == QELVA_CMD_ID_REGION)
        static_cast<uint32_t *>(const_cast<void *>(call.buffer))[1] = pairBack_;
    return results_[call.slot];
}

std::vector<RecordedCall> RecordingBackend::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void RecordingBackend::waitUntilHeld(int callers) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= callers; });
}

void RecordingBackend::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

HandleBlock *openTestHandle(const BackendOps *ops) {
    HandleBlock *block = qelva::acquireHandleBlock();
    block->ops = ops;
    block->deviceHandle = reinterpret_cast<void *>(intptr_t(-1));
    qelva::addOpeningReference(block);
    // Stored last, once the table, device value and opening reference are in place.
    qelva::storeSignature(block, HANDLE_MAGIC);
    return block;
}

} // namespace qelva::test
