// The C functions of qelva_emu.h: the emulation's calls under their exported
// names, for applications of the POSIX build.
#include "qelva_emu.h"

#include "os.h"

#include <cstddef>

static_assert(sizeof(_OVERLAPPED) == sizeof(qos::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(_OVERLAPPED, Internal) == offsetof(qos::OVERLAPPED, Internal),
              "OVERLAPPED.Internal");
static_assert(offsetof(_OVERLAPPED, InternalHigh) == offsetof(qos::OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(_OVERLAPPED, Offset) == offsetof(qos::OVERLAPPED, Offset),
              "OVERLAPPED.Offset");
static_assert(offsetof(_OVERLAPPED, OffsetHigh) == offsetof(qos::OVERLAPPED, OffsetHigh),
              "OVERLAPPED.OffsetHigh");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(qos::OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

extern "C" {

void *qelvaos_CreateEventA(void *security, int32_t manualReset, int32_t initialState,
                           const char *name) {
    return qos::CreateEventA(security, manualReset, initialState, name);
}

int32_t qelvaos_SetEvent(void *event) {
    return qos::SetEvent(event);
}

int32_t qelvaos_ResetEvent(void *event) {
    return qos::ResetEvent(event);
}

uint32_t qelvaos_WaitForSingleObject(void *object, uint32_t milliseconds) {
    return qos::WaitForSingleObject(object, milliseconds);
}

int32_t qelvaos_CloseHandle(void *object) {
    return qos::CloseHandle(object);
}

uint32_t qelvaos_GetLastError(void) {
    return qos::GetLastError();
}

void qelvaos_SetLastError(uint32_t code) {
    qos::SetLastError(code);
}

int32_t qelvaos_GetOverlappedResult(void *device, struct _OVERLAPPED *overlapped,
                                    uint32_t *bytesTransferred, int32_t wait) {
    return qos::GetOverlappedResult(device, reinterpret_cast<qos::OVERLAPPED *>(overlapped),
                                    bytesTransferred, wait);
}

} // extern "C"
