// Dynamic libraries.
#include "win32_api.h"

namespace qelva::os {

HMODULE LoadLibraryA(const char *fileName) {
    return ::LoadLibraryA(fileName);
}

// The platform's FARPROC and ours are both "some function": the address is
// handed over unchanged, to be cast to its real type by the caller.
FARPROC GetProcAddress(HMODULE module, const char *procName) {
    return reinterpret_cast<FARPROC>(::GetProcAddress(win32::nativeModule(module), procName));
}

BOOL FreeLibrary(HMODULE module) {
    return ::FreeLibrary(win32::nativeModule(module));
}

} // namespace qelva::os
