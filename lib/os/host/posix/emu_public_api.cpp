// The C functions of qelva_emu.h: the emulation's calls under their exported
// names, for applications of the POSIX build.
#include "qelva_emu.h"

#include "os.h"

#include <cstddef>

// qelvaos_GetOverlappedResult casts between these two types without copying, so size and field
// offsets must agree. A change to only one of the declarations stops the build here.
static_assert(sizeof(_OVERLAPPED) == sizeof(qelva::os::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(_OVERLAPPED, Internal) == offsetof(qelva::os::OVERLAPPED, Internal),
              "OVERLAPPED.Internal");
static_assert(offsetof(_OVERLAPPED, InternalHigh) == offsetof(qelva::os::OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(_OVERLAPPED, Offset) == offsetof(qelva::os::OVERLAPPED, Offset),
              "OVERLAPPED.Offset");
static_assert(offsetof(_OVERLAPPED, OffsetHigh) == offsetof(qelva::os::OVERLAPPED, OffsetHigh),
              "OVERLAPPED.OffsetHigh");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(qelva::os::OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

extern "C" {

// Handles pass through as plain pointers, so one made here can go to the other functions below.
void *qelvaos_CreateEventA(void *security, int32_t manualReset, int32_t initialState,
                           const char *name) {
    return qelva::os::CreateEventA(security, manualReset, initialState, name);
}

int32_t qelvaos_SetEvent(void *event) {
    return qelva::os::SetEvent(event);
}

int32_t qelvaos_ResetEvent(void *event) {
    return qelva::os::ResetEvent(event);
}

// The timeout and the wait result are passed on unchanged.
uint32_t qelvaos_WaitForSingleObject(void *object, uint32_t milliseconds) {
    return qelva::os::WaitForSingleObject(object, milliseconds);
}

int32_t qelvaos_CloseHandle(void *object) {
    return qelva::os::CloseHandle(object);
}

// The last error is kept per thread, so it has to be read on the thread whose call failed, before
// another call replaces it.
uint32_t qelvaos_GetLastError(void) {
    return qelva::os::GetLastError();
}

void qelvaos_SetLastError(uint32_t code) {
    qelva::os::SetLastError(code);
}

int32_t qelvaos_GetOverlappedResult(void *device, struct _OVERLAPPED *overlapped,
                                    uint32_t *bytesTransferred, int32_t wait) {
    // The caller's own structure is handed over under the internal type, so whatever the call
    // writes to it is visible to the application.
    return qelva::os::GetOverlappedResult(
        device, reinterpret_cast<qelva::os::OVERLAPPED *>(overlapped), bytesTransferred, wait);
}

} // extern "C"
