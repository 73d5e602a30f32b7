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

} // namespace

QelvaResult getThreadIoContext(qos::OVERLAPPED **context) {
    qos::DWORD slot = ioContextSlot();
    auto *existing = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(slot));
    if (existing) {
        *context = existing;
        return QELVA_SUCCESS;
    }
    // A null value is the thread's "no context yet" only when the read
    // succeeded; a failed read must not make a second context over the first.
    if (qos::GetLastError() != 0)
        return qos::GetLastError();
    auto *record = static_cast<qos::OVERLAPPED *>(
        qos::LocalAlloc(qos::LMEM_ZEROINIT, sizeof(qos::OVERLAPPED)));
    if (!record)
        return failureReason();
    record->hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    if (!record->hEvent) {
        QelvaResult reason = failureReason();
        qos::LocalFree(record);
        return reason;
    }
    // A read that failed without saying so looks like "no context yet"; a
    // second read before the store keeps such a thread's context.
    if (auto *earlier = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(slot))) {
        qos::CloseHandle(record->hEvent);
        qos::LocalFree(record);
        *context = earlier;
        return QELVA_SUCCESS;
    }
    if (!qos::TlsSetValue(slot, record)) {
        QelvaResult reason = failureReason();
        qos::CloseHandle(record->hEvent);
        qos::LocalFree(record);
        return reason;
    }
    claimPassingSlot(record);
    *context = record;
    return QELVA_SUCCESS;
}

RequestOutcome issueRequest(HandleBlock *block, qos::DWORD controlCode, void *input,
                            qos::DWORD inputLength, void *output, qos::DWORD outputLength,
                            qos::OVERLAPPED *record, bool recordIsCallers) {
    qos::DWORD bytesReturned = 0;
    qos::BOOL done;
    {
        // A request on the caller's record passes as its thread, when the
        // thread has a context; no context is made for it.
        const qos::OVERLAPPED *threadContext =
            recordIsCallers
                ? static_cast<const qos::OVERLAPPED *>(qos::TlsGetValue(ioContextSlot()))
                : record;
        RequestGatePass pass(block, threadContext);
        if (!pass.admitted()) {
            qos::SetLastError(qos::ERROR_INVALID_HANDLE);
            return RequestOutcome{false, 0};
        }
        done = qos::DeviceIoControl(deviceHandleOf(block), controlCode, input, inputLength, output,
                                    outputLength, &bytesReturned, record);
    }
    if (!done && !recordIsCallers && qos::GetLastError() == qos::ERROR_IO_PENDING)
        done = qos::GetOverlappedResult(deviceHandleOf(block), record, &bytesReturned, qos::TRUE);
    if (!done && recordIsCallers && qos::GetLastError() == qos::ERROR_IO_PENDING)
        bytesReturned = 0;
    // Built from locals so that it travels in registers.
    return RequestOutcome{done != qos::FALSE, bytesReturned};
}

QelvaResult translateDriverError() {
    return translateError(qos::GetLastError());
}

} // namespace qelva
