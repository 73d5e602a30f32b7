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
QelvaResult makeThreadIoContext(qelva::os::DWORD slot, qelva::os::OVERLAPPED **context);

// The calling thread's context, made on its first request and kept for its
// life. On failure the platform's last-error value, untranslated (995 when
// the failed call left it at 0). Both this and issueRequest are folded into
// each device operation: they are most of what a request costs beyond the
// platform's call.
inline __attribute__((always_inline)) QelvaResult
getThreadIoContext(qelva::os::OVERLAPPED **context) {
    qelva::os::DWORD slot = ioContextSlot();
    if (auto *existing = static_cast<qelva::os::OVERLAPPED *>(qelva::os::TlsGetValue(slot))) {
        *context = existing;
        return QELVA_SUCCESS;
    }
    return makeThreadIoContext(slot, context);
}

struct RequestOutcome {
    bool succeeded;
    qelva::os::DWORD bytesReturned;
};

// The request of a thread that has no passing slot, counted in the block's
// gate word; FALSE with last error 6 when the gate is shut. Out of line: it
// is the rare path.
qelva::os::BOOL requestCountedInGate(HandleBlock *block, qelva::os::DWORD controlCode, void *input,
                                     qelva::os::DWORD inputLength, void *output,
                                     qelva::os::DWORD outputLength, qelva::os::DWORD *bytesReturned,
                                     qelva::os::OVERLAPPED *record);

// One request on the record given (the thread's context or the caller's).
// On the thread's context a pending request is waited for; on the caller's
// record it is not, and its byte count stays 0. Callers pass recordIsCallers
// as a constant, so that each path is folded apart.
inline __attribute__((always_inline)) RequestOutcome
issueRequest(HandleBlock *block, qelva::os::DWORD controlCode, void *input,
             qelva::os::DWORD inputLength, void *output, qelva::os::DWORD outputLength,
             qelva::os::OVERLAPPED *record, bool recordIsCallers) {
    qelva::os::DWORD bytesReturned = 0;
    qelva::os::BOOL done;
    // A request on the caller's record passes as its thread, when the
    // thread has a context; no context is made for it.
    const qelva::os::OVERLAPPED *threadContext =
        recordIsCallers
            ? static_cast<const qelva::os::OVERLAPPED *>(qelva::os::TlsGetValue(ioContextSlot()))
            : record;
    if (PassingSlot *slot = passingSlotOf(threadContext); __builtin_expect(slot != nullptr, 1)) {
        ThreadGatePass pass(*slot, block);
        if (__builtin_expect(!gateOpen(block), 0)) {
            qelva::os::SetLastError(qelva::os::ERROR_INVALID_HANDLE);
            return RequestOutcome{false, 0};
        }
        done = qelva::os::DeviceIoControl(deviceHandleOf(block), controlCode, input, inputLength,
                                          output, outputLength, &bytesReturned, record);
    } else {
        done = requestCountedInGate(block, controlCode, input, inputLength, output, outputLength,
                                    &bytesReturned, record);
    }
    if (!done && qelva::os::GetLastError() == qelva::os::ERROR_IO_PENDING) {
        if (recordIsCallers)
            bytesReturned = 0;
        else
            done = qelva::os::GetOverlappedResult(deviceHandleOf(block), record, &bytesReturned,
                                                  qelva::os::TRUE);
    }
    // Built from locals so that it travels in registers.
    return RequestOutcome{done != qelva::os::FALSE, bytesReturned};
}

// The result of a failed request, wait or close for the thread's current
// last-error value: 22 becomes 21, and a failure that left no reason (0)
// becomes 995, so that no failure passes for a success.
QelvaResult translateDriverError();

inline QelvaResult translateError(qelva::os::DWORD code) {
    if (code == 0)
        return QELVA_OPERATION_ABORTED;
    return code == qelva::os::ERROR_BAD_COMMAND ? qelva::os::ERROR_NOT_READY : code;
}

} // namespace qelva
