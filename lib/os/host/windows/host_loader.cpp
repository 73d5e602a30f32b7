/*
 * Wraps the Win32 library loader and keeps each thread's latest load or look-up error code, turned
 * into text only on request.
 */
#include "host/host_loader.h"

#include "loader_message.h"

namespace qelva::os::host {

namespace {
thread_local DWORD failureCode = 0;
} // namespace

void *loadLibrary(const char *fileName) {
    HMODULE library = ::LoadLibraryA(fileName);
    if (library == nullptr)
        failureCode = ::GetLastError();
    return library;
}

void *findSymbol(void *library, const char *symbolName) {
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(library), symbolName);
    if (address == nullptr)
        failureCode = ::GetLastError();
    return reinterpret_cast<void *>(address);
}

// A later success does not clear the code, so the text is meaningful only right after a null
// return.
const char *lastFailureMessage() {
    return failureCode == 0 ? "" : systemMessage(failureCode);
}

// A failure here leaves the kept code unchanged.
bool freeLibrary(void *library) {
    return ::FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

} // namespace qelva::os::host
