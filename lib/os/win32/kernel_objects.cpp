// Kernel objects: events, waits and closing handles.
#include "win32_api.h"

namespace qelva::os {

HANDLE CreateEventA(void *security, BOOL manualReset, BOOL initialState, const char *name) {
    // Unlike CreateFileA, failure comes back as null, so the two kinds of handle need different
    // checks.
    return ::CreateEventA(static_cast<LPSECURITY_ATTRIBUTES>(security), manualReset, initialState,
                          name);
}

BOOL SetEvent(HANDLE event) {
    return ::SetEvent(win32::native(event));
}

BOOL ResetEvent(HANDLE event) {
    return ::ResetEvent(win32::native(event));
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // The cast changes the type, not the value: WAIT_OBJECT_0, WAIT_TIMEOUT and WAIT_FAILED reach
    // the caller as they are.
    return static_cast<DWORD>(::WaitForSingleObject(win32::native(object), milliseconds));
}

BOOL CloseHandle(HANDLE object) {
    return ::CloseHandle(win32::native(object));
}

} // namespace qelva::os
