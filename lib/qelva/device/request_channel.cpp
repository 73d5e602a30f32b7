#include "device/request_channel.h"
#include "handles/block_fields.h"

#include "device/request_gate.h"
#include "handles/attach_detach.h"

namespace qelva {

namespace {

// The reason of a platform call that failed; one that left none is reported
// as aborted, never as a success.
QelvaResult failureReason() {
    qos::DWORD reason = qos::GetLastError();
    return reason != 0 ? reason : qos::DWORD(QELVA_OPERATION_ABORTED);
}

// Frees a record made in part after a platform call failed; that call's
// reason stays the thread's last-error value through the clean-up.
QelvaResult discardRecord(qos::OVERLAPPED *record) {
    const qos::DWORD lastError = qos::GetLastError();
    const QelvaResult reason = failureReason();
    if (record->hEvent)
        qos::CloseHandle(record->hEvent);
    qos::LocalFree(record);
    qos::SetLastError(lastError);
    return reason;
}

} // namespace

QelvaResult makeThreadIoContext(qos::DWORD slot, qos::OVERLAPPED **context) {
    // A null value is the thread's "no context yet" only when the read
    // succeeded; a failed read must not make a second context over the first.
    if (qos::GetLastError() != 0)
        return qos::GetLastError();
    auto *record = static_cast<qos::OVERLAPPED *>(
        qos::LocalAlloc(qos::LMEM_ZEROINIT, sizeof(qos::OVERLAPPED)));
    if (!record)
        return failureReason();
    record->hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    if (!record->hEvent)
        return discardRecord(record);
    // A read that failed without saying so looks like "no context yet"; a
    // second read before the store keeps such a thread's context.
    if (auto *earlier = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(slot))) {
        qos::CloseHandle(record->hEvent);
        qos::LocalFree(record);
        *context = earlier;
        return QELVA_SUCCESS;
    }
    if (!qos::TlsSetValue(slot, record))
        return discardRecord(record);
    claimPassingSlot(record);
    *context = record;
    return QELVA_SUCCESS;
}

qos::BOOL requestCountedInGate(HandleBlock *block, qos::DWORD controlCode, void *input,
                               qos::DWORD inputLength, void *output, qos::DWORD outputLength,
                               qos::DWORD *bytesReturned, qos::OVERLAPPED *record) {
    CountedGatePass pass(block);
    if (!pass.admitted()) {
        qos::SetLastError(qos::ERROR_INVALID_HANDLE);
        return qos::FALSE;
    }
    return qos::DeviceIoControl(deviceHandleOf(block), controlCode, input, inputLength, output,
                                outputLength, bytesReturned, record);
}

QelvaResult translateDriverError() {
    return translateError(qos::GetLastError());
}

} // namespace qelva
