#include "host/host_loader.h"

#include <dlfcn.h>

#include <cstring>

namespace qelva::os::host {

namespace {

// dlerror's text is gone at the next call of the loader, so a failure's text
// is kept per thread.
thread_local char failureMessage[256];

void keepFailureMessage() {
    const char *message = dlerror();
    if (message == nullptr)
        message = "";
    std::strncpy(failureMessage, message, sizeof failureMessage - 1);
    failureMessage[sizeof failureMessage - 1] = '\0';
}

} // namespace

void *loadLibrary(const char *fileName) {
    void *library = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        keepFailureMessage();
    return library;
}

void *findSymbol(void *library, const char *symbolName) {
    dlerror();
    void *address = dlsym(library, symbolName);
    if (address == nullptr)
        keepFailureMessage();
    return address;
}

const char *lastFailureMessage() {
    return failureMessage;
}

bool freeLibrary(void *library) {
    return dlclose(library) == 0;
}

} // namespace qelva::os::host
