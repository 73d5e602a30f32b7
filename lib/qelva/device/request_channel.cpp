#include "device/request_channel.h"
#include "handles/block_fields.h"

#include "device/request_gate.h"
#include "handles/attach_detach.h"

namespace qelva {

namespace {

// The reason of a platform call that failed; one that left none is reported
// as aborted, never as a success.
QelvaResult failureReason() {
    qelva::os::DWORD reason = qelva::os::GetLastError();
    return reason != 0 ? reason : qelva::os::DWORD(QELVA_OPERATION_ABORTED);
}

// Frees a record made in part after a platform call failed; that call's
// reason stays the thread's last-error value through the clean-up.
QelvaResult discardRecord(qelva::os::OVERLAPPED *record) {
    const qelva::os::DWORD lastError = qelva::os::GetLastError();
    const QelvaResult reason = failureReason();
    if (record->hEvent)
        qelva::os::CloseHandle(record->hEvent);
    qelva::os::LocalFree(record);
    qelva::os::SetLastError(lastError);
    return reason;
}

} // namespace

QelvaResult makeThreadIoContext(qelva::os::DWORD slot, qelva::os::OVERLAPPED **context) {
    // A null value is the thread's "no context yet" only when the read
    // succeeded; a failed read must not make a second context over the first.
    if (qelva::os::GetLastError() != 0)
        return qelva::os::GetLastError();
    auto *record = static_cast<qelva::os::OVERLAPPED *>(
        qelva::os::LocalAlloc(qelva::os::LMEM_ZEROINIT, sizeof(qelva::os::OVERLAPPED)));
    if (!record)
        return failureReason();
    record->hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    if (!record->hEvent)
        return discardRecord(record);
    // A read that failed without saying so looks like "no context yet"; a
    // second read before the store keeps such a thread's context.
    if (auto *earlier = static_cast<qelva::os::OVERLAPPED *>(qelva::os::TlsGetValue(slot))) {
        qelva::os::CloseHandle(record->hEvent);
        qelva::os::LocalFree(record);
        *context = earlier;
        return QELVA_SUCCESS;
    }
    if (!qelva::os::TlsSetValue(slot, record))
        return discardRecord(record);
    claimPassingSlot(record);
    *context = record;
    return QELVA_SUCCESS;
}

qelva::os::BOOL requestCountedInGate(HandleBlock *block, qelva::os::DWORD controlCode, void *input,
                                     qelva::os::DWORD inputLength, void *output,
                                     qelva::os::DWORD outputLength, qelva::os::DWORD *bytesReturned,
                                     qelva::os::OVERLAPPED *record) {
    CountedGatePass pass(block);
    if (!pass.admitted()) {
        qelva::os::SetLastError(qelva::os::ERROR_INVALID_HANDLE);
        return qelva::os::FALSE;
    }
    return qelva::os::DeviceIoControl(deviceHandleOf(block), controlCode, input, inputLength,
                                      output, outputLength, bytesReturned, record);
}

QelvaResult translateDriverError() {
    return translateError(qelva::os::GetLastError());
}

} // namespace qelva
