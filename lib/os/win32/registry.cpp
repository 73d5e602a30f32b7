// Registry, read only. The access mask is passed on as given: no view flag is
// added, so a 32-bit process sees the registry view the platform gives it.
#include "win32_api.h"

namespace qos {

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD access, HKEY *result) {
    return ::RegOpenKeyExA(win32::nativeKey(key), subKey, options, access, win32::native(result));
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *nameLength, DWORD *reserved,
                   char *className, DWORD *classLength, void *lastWriteTime) {
    return ::RegEnumKeyExA(win32::nativeKey(key), index, name, win32::native(nameLength),
                           win32::native(reserved), className, win32::native(classLength),
                           static_cast<PFILETIME>(lastWriteTime));
}

LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *dataLength) {
    return ::RegQueryValueExA(win32::nativeKey(key), valueName, win32::native(reserved),
                              win32::native(type), data, win32::native(dataLength));
}

LONG RegCloseKey(HKEY key) {
    return ::RegCloseKey(win32::nativeKey(key));
}

} // namespace qos
