#include "host/host_loader.h"

#include <windows.h>

namespace qos::host {

void *loadLibrary(const char *fileName) {
    return ::LoadLibraryA(fileName);
}

void *findSymbol(void *library, const char *symbolName) {
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library), symbolName));
}

bool freeLibrary(void *library) {
    return ::FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

} // namespace qos::host
