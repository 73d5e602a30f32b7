// The request channel of the device backend: the calling thread's overlapped
// context, one DeviceIoControl on it (or on the caller's record), the wait
// for a pending request, and the translation of the driver's reason.
#pragma once

#include "device/request_gate.h"
#include "handles/attach_detach.h"
#include "handles/block_fields.h"
#include "os.h"
#include "qelva.h"

namespace qelva {

// Makes the calling thread's context when its slot holds none.
QelvaResult makeThreadIoContext(qos::DWORD slot, qos::OVERLAPPED **context);

// The calling thread's context, made on its first request and kept for its
// life. On failure the platform's last-error value, untranslated (995 when
// the failed call left it at 0). Both this and issueRequest are folded into
// each device operation: they are most of what a request costs beyond the
// platform's call.
inline __attribute__((always_inline)) QelvaResult getThreadIoContext(qos::OVERLAPPED **context) {
    qos::DWORD slot = ioContextSlot();
    if (auto *existing = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(slot))) {
        *context = existing;
        return QELVA_SUCCESS;
    }
    return makeThreadIoContext(slot, context);
}

struct RequestOutcome {
    bool succeeded;
    qos::DWORD bytesReturned;
};

// The request of a thread that has no passing slot, counted in the block's
// gate word; FALSE with last error 6 when the gate is shut. Out of line: it
// is the rare path.
qos::BOOL requestCountedInGate(HandleBlock *block, qos::DWORD controlCode, void *input,
                               qos::DWORD inputLength, void *output, qos::DWORD outputLength,
                               qos::DWORD *bytesReturned, qos::OVERLAPPED *record);

// One request on the record given (the thread's context or the caller's).
// On the thread's context a pending request is waited for; on the caller's
// record it is not, and its byte count stays 0. Callers pass recordIsCallers
// as a constant, so that each path is folded apart.
inline __attribute__((always_inline)) RequestOutcome
issueRequest(HandleBlock *block, qos::DWORD controlCode, void *input, qos::DWORD inputLength,
             void *output, qos::DWORD outputLength, qos::OVERLAPPED *record, bool recordIsCallers) {
    qos::DWORD bytesReturned = 0;
    qos::BOOL done;
    // A request on the caller's record passes as its thread, when the
    // thread has a context; no context is made for it.
    const qos::OVERLAPPED *threadContext =
        recordIsCallers ? static_cast<const qos::OVERLAPPED *>(qos::TlsGetValue(ioContextSlot()))
                        : record;
    if (PassingSlot *slot = passingSlotOf(threadContext); __builtin_expect(slot != nullptr, 1)) {
        ThreadGatePass pass(*slot, block);
        if (__builtin_expect(!gateOpen(block), 0)) {
            qos::SetLastError(qos::ERROR_INVALID_HANDLE);
            return RequestOutcome{false, 0};
        }
        done = qos::DeviceIoControl(deviceHandleOf(block), controlCode, input, inputLength, output,
                                    outputLength, &bytesReturned, record);
    } else {
        done = requestCountedInGate(block, controlCode, input, inputLength, output, outputLength,
                                    &bytesReturned, record);
    }
    if (!done && qos::GetLastError() == qos::ERROR_IO_PENDING) {
        if (recordIsCallers)
            bytesReturned = 0;
        else
            done =
                qos::GetOverlappedResult(deviceHandleOf(block), record, &bytesReturned, qos::TRUE);
    }
    // Built from locals so that it travels in registers.
    return RequestOutcome{done != qos::FALSE, bytesReturned};
}

// The result of a failed request, wait or close for the thread's current
// last-error value: 22 becomes 21, and a failure that left no reason (0)
// becomes 995, so that no failure passes for a success.
QelvaResult translateDriverError();

inline QelvaResult translateError(qos::DWORD code) {
    if (code == 0)
        return QELVA_OPERATION_ABORTED;
    return code == qos::ERROR_BAD_COMMAND ? qos::ERROR_NOT_READY : code;
}

} // namespace qelva
