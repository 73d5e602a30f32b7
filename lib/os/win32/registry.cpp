// Registry, read only. The access mask is passed on as given: no view flag is
// added, so a 32-bit process sees the registry view the platform gives it.
#include "win32_api.h"

namespace qelva::os {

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

void describeRegistrySource(char *text, size_t capacity) {
    // A 32-bit program on 64-bit Windows reads the 32-bit view: a .reg file
    // imported for it goes there (reg import without /reg:64).
    const char *source = sizeof(void *) == 4
                             ? "the system registry (a 32-bit program reads its 32-bit view)"
                             : "the system registry (its 64-bit view: reg import /reg:64)";
    if (capacity == 0)
        return;
    size_t length = 0;
    while (source[length] != '\0' && length + 1 < capacity) {
        text[length] = source[length];
        ++length;
    }
    text[length] = '\0';
}

} // namespace qelva::os
