/*
 * qelva_emu.h - the platform calls that applications of the POSIX build of
 * the QELVA library need next to qelva.h.
 *
 * On Windows an application drives overlapped reads and writes (canRead,
 * canWrite, canReadEvent and their T and X forms with an overlapped record,
 * then canGetOverlappedResult) with the system's OVERLAPPED record and event
 * calls. The POSIX build runs the library over its own emulation of those
 * calls, so an application there takes them from this header instead. It is
 * valid C99 and C++, and is not for Windows, where <windows.h> is the one to use.
 *
 * Use:
 *
 *     #include "qelva.h"
 *     #include "qelva_emu.h"
 *
 *     struct _OVERLAPPED record;
 *     memset(&record, 0, sizeof record);
 *     record.hEvent = qelvaos_CreateEventA(NULL, 1, 0, NULL);  // manual reset
 *     int32_t count = 8;
 *     QelvaResult result = canRead(handle, frames, &count, &record);
 *     if (result == QELVAOS_ERROR_IO_PENDING) {
 *         // ... other work; frames and record must stay alive meanwhile ...
 *         qelvaos_WaitForSingleObject(record.hEvent, QELVAOS_INFINITE);
 *         result = canGetOverlappedResult(handle, &record, &count, 1);
 *     }
 *     qelvaos_CloseHandle(record.hEvent);
 *
 * The calls behave as their Windows namesakes: handles are never reused while
 * the process lives, a closed handle is refused with error 6, and failures
 * leave their reason in the calling thread's last-error value
 * (qelvaos_GetLastError). One record serves one request at a time; reset or
 * reuse it only after its request has completed.
 */
#ifndef QELVA_EMU_H
#define QELVA_EMU_H

#if defined(_WIN32)
#error "qelva_emu.h belongs to the POSIX build; on Windows use <windows.h>"
#endif

#include <stdint.h>

#if defined(__GNUC__)
#define QELVAOS_API __attribute__((visibility("default")))
#else
#define QELVAOS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The overlapped record, laid out as OVERLAPPED on Windows: Internal holds the
 * request's status (0x103 while it runs), InternalHigh its byte count. */
struct _OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    void *hEvent;
};

#define QELVAOS_INFINITE 0xFFFFFFFFu
#define QELVAOS_WAIT_OBJECT_0 0u
#define QELVAOS_WAIT_TIMEOUT 258u
#define QELVAOS_WAIT_FAILED 0xFFFFFFFFu
#define QELVAOS_ERROR_INVALID_HANDLE 6u
#define QELVAOS_ERROR_IO_INCOMPLETE 996u
#define QELVAOS_ERROR_IO_PENDING 997u

/* An unnamed event; name must be NULL. Null on failure. */
QELVAOS_API void *qelvaos_CreateEventA(void *security, int32_t manualReset, int32_t initialState,
                                       const char *name);
QELVAOS_API int32_t qelvaos_SetEvent(void *event);
QELVAOS_API int32_t qelvaos_ResetEvent(void *event);
/* QELVAOS_WAIT_OBJECT_0, QELVAOS_WAIT_TIMEOUT or QELVAOS_WAIT_FAILED. */
QELVAOS_API uint32_t qelvaos_WaitForSingleObject(void *object, uint32_t milliseconds);
QELVAOS_API int32_t qelvaos_CloseHandle(void *object);
QELVAOS_API uint32_t qelvaos_GetLastError(void);
QELVAOS_API void qelvaos_SetLastError(uint32_t code);
/* The outcome of a request started on `overlapped` on a device handle (for
 * requests started through the library, prefer canGetOverlappedResult). */
QELVAOS_API int32_t qelvaos_GetOverlappedResult(void *device, struct _OVERLAPPED *overlapped,
                                                uint32_t *bytesTransferred, int32_t wait);

#ifdef __cplusplus
}
#endif

#endif /* QELVA_EMU_H */
