// Device files and overlapped device control.
#include "win32_api.h"

namespace qelva::os {

HANDLE CreateFileA(const char *path, DWORD access, DWORD shareMode, void *security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    // The security argument is an untyped pointer in os.h, so it must be null or point to the
    // platform's own SECURITY_ATTRIBUTES. Failure comes back as INVALID_HANDLE_VALUE, not null.
    return ::CreateFileA(path, access, shareMode, static_cast<LPSECURITY_ATTRIBUTES>(security),
                         disposition, flags, win32::native(templateFile));
}

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void *input, DWORD inputLength, void *output,
                     DWORD outputLength, DWORD *bytesReturned, OVERLAPPED *overlapped) {
    // The OVERLAPPED is passed by address, not copied: while a request is pending, it and the
    // output buffer must stay alive and in place.
    return ::DeviceIoControl(win32::native(device), controlCode, input, inputLength, output,
                             outputLength, win32::native(bytesReturned), win32::native(overlapped));
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *bytesTransferred,
                         BOOL wait) {
    return ::GetOverlappedResult(win32::native(device), win32::native(overlapped),
                                 win32::native(bytesTransferred), wait);
}

} // namespace qelva::os
