/* qelva_emu.h from C: the header compiles as C99 next to qelva.h and its
 * calls work. Returns 0, or the number of the first check that failed. */
#include "qelva.h"
#include "qelva_emu.h"

#include <stddef.h>
#include <string.h>

int qelvaEmuHeaderFromC(void) {
    struct _OVERLAPPED record;
    uint32_t bytes = 0;
    memset(&record, 0, sizeof record);
    record.hEvent = qelvaos_CreateEventA(NULL, 1, 0, NULL);
    if (record.hEvent == NULL)
        return 1;
    if (qelvaos_WaitForSingleObject(record.hEvent, 0) != QELVAOS_WAIT_TIMEOUT)
        return 2;
    if (!qelvaos_SetEvent(record.hEvent) ||
        qelvaos_WaitForSingleObject(record.hEvent, QELVAOS_INFINITE) != QELVAOS_WAIT_OBJECT_0)
        return 3;
    if (!qelvaos_ResetEvent(record.hEvent))
        return 4;
    record.Internal = 0x103; /* a request still running */
    if (qelvaos_GetOverlappedResult(record.hEvent, &record, &bytes, 0) ||
        qelvaos_GetLastError() != 996)
        return 5; /* collecting without wait before completion */
    if (!qelvaos_CloseHandle(record.hEvent) || qelvaos_CloseHandle(record.hEvent))
        return 6;
    qelvaos_SetLastError(1234);
    if (qelvaos_GetLastError() != 1234)
        return 7;
    return 0;
}
