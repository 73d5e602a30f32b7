// The host system's loader of shared libraries, for the emulation's
// LoadLibraryA, GetProcAddress and FreeLibrary: dlopen on POSIX hosts, the
// real loader on Windows hosts.
#pragma once

namespace qelva::os::host {

// Loads the library by its name as given (no search rules of our own);
// null when it cannot be loaded.
void *loadLibrary(const char *fileName);

// The address of an exported symbol, or null.
void *findSymbol(void *library, const char *symbolName);

// The host loader's message for the last failure of loadLibrary or
// findSymbol on this thread, or "".
const char *lastFailureMessage();

// Drops one reference to the library; false when the host refused.
bool freeLibrary(void *library);

} // namespace qelva::os::host
