/**
 * @file qelva_emu.h
 * @brief The platform calls that applications of the POSIX build of the QELVA
 * library need next to qelva.h: the overlapped record, events and waits.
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
 * @code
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
 * @endcode
 *
 * Threads: every call may be made on any thread; an event may be waited for
 * on one thread and set on another.
 *
 * The calls behave as their Windows namesakes: handles are never reused while
 * the process lives, a closed handle is refused with error 6, and failures
 * leave their reason in the calling thread's last-error value
 * (qelvaos_GetLastError). One record serves one request at a time; reset or
 * reuse it only after its request has completed.
 */
#ifndef QELVA_EMU_H
/** @cond */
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
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** The overlapped record (QelvaOverlapped), laid out as OVERLAPPED on
 * Windows, owned by the caller: zero it, set hEvent to a manual-reset event,
 * and keep it (and the request's frame buffer) alive until the request has
 * completed. */
struct _OVERLAPPED {
    uintptr_t Internal;     /**< out: the request's status, 0x103 while it runs */
    uintptr_t InternalHigh; /**< out: the request's byte count once it completed */
    uint32_t Offset;        /**< zero */
    uint32_t OffsetHigh;    /**< zero */
    void *hEvent;           /**< in: the event set when the request completes */
};

/** @name Wait times, wait results and error codes of these calls */
/** @{ */
/** qelvaos_WaitForSingleObject: wait without a time limit. */
#define QELVAOS_INFINITE 0xFFFFFFFFu
#define QELVAOS_WAIT_OBJECT_0 0u         /**< the object is signalled */
#define QELVAOS_WAIT_TIMEOUT 258u        /**< the time ran out first */
#define QELVAOS_WAIT_FAILED 0xFFFFFFFFu  /**< the handle is not a waitable object (last error 6) */
#define QELVAOS_ERROR_INVALID_HANDLE 6u  /**< a closed or unknown handle */
#define QELVAOS_ERROR_IO_INCOMPLETE 996u /**< the request is still running (wait flag 0) */
#define QELVAOS_ERROR_IO_PENDING 997u    /**< the request was started and runs on */
/** @} */

/**
 * Creates an unnamed event.
 * @param security     ignored; pass NULL.
 * @param manualReset  1: the event stays signalled until qelvaos_ResetEvent
 *                     (the kind an overlapped record needs); 0: a successful
 *                     wait resets it.
 * @param initialState 1: created signalled.
 * @param name         must be NULL.
 * @return the event's handle, or NULL (reason in qelvaos_GetLastError).
 */
QELVAOS_API void *qelvaos_CreateEventA(void *security, int32_t manualReset, int32_t initialState,
                                       const char *name);
/** Signals the event and wakes its waiters. @return 1, or 0 for a handle that
 * is no event (last error 6). */
QELVAOS_API int32_t qelvaos_SetEvent(void *event);
/** Puts the event back into the not signalled state. @return 1, or 0 for a
 * handle that is no event (last error 6). */
QELVAOS_API int32_t qelvaos_ResetEvent(void *event);
/**
 * Waits until the object is signalled or the time has run out.
 * @param object       an event.
 * @param milliseconds the longest wait, or QELVAOS_INFINITE.
 * @return QELVAOS_WAIT_OBJECT_0, QELVAOS_WAIT_TIMEOUT or QELVAOS_WAIT_FAILED.
 */
QELVAOS_API uint32_t qelvaos_WaitForSingleObject(void *object, uint32_t milliseconds);
/** Closes a handle of these calls; the handle value is never given out
 * again. @return 1, or 0 for a closed or unknown handle (last error 6). */
QELVAOS_API int32_t qelvaos_CloseHandle(void *object);
/** The calling thread's last-error value, as left by the last failing call
 * of this header or of the library (a failed canOpen leaves its raw reason
 * there). */
QELVAOS_API uint32_t qelvaos_GetLastError(void);
/** Sets the calling thread's last-error value. */
QELVAOS_API void qelvaos_SetLastError(uint32_t code);
/**
 * The outcome of a request started with an overlapped record on a device
 * handle. For requests started through the library use
 * canGetOverlappedResult, which also turns the byte count into records.
 * @param device           the device handle the request was started on.
 * @param overlapped       the request's record.
 * @param bytesTransferred out: the bytes the request moved.
 * @param wait             1: wait for the request to end; 0: answer at once.
 * @return 1 when the request completed; 0 otherwise, with
 *         QELVAOS_ERROR_IO_INCOMPLETE or the request's failure as the last
 *         error.
 */
QELVAOS_API int32_t qelvaos_GetOverlappedResult(void *device, struct _OVERLAPPED *overlapped,
                                                uint32_t *bytesTransferred, int32_t wait);

#ifdef __cplusplus
}
#endif

#endif /* QELVA_EMU_H */
