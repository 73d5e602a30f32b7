// The request channel of the device backend: the calling thread's overlapped
// context, one DeviceIoControl on it (or on the caller's record), the wait
// for a pending request, and the translation of the driver's reason.
#pragma once

#include "os.h"
#include "qelva.h"

namespace qelva {

// The calling thread's context, made on its first request and kept for its
// life. On failure the platform's last-error value, untranslated (995 when
// the failed call left it at 0).
QelvaResult getThreadIoContext(qos::OVERLAPPED **context);

struct RequestOutcome {
    bool succeeded;
    qos::DWORD bytesReturned;
};

// One request on the record given (the thread's context or the caller's).
// On the thread's context a pending request is waited for; on the caller's
// record it is not, and its byte count stays 0.
RequestOutcome issueRequest(HandleBlock *block, qos::DWORD controlCode, void *input,
                            qos::DWORD inputLength, void *output, qos::DWORD outputLength,
                            qos::OVERLAPPED *record, bool recordIsCallers);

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
