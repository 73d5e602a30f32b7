#include "host/host_loader.h"

#include <dlfcn.h>

namespace qos::host {

void *loadLibrary(const char *fileName) {
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void *findSymbol(void *library, const char *symbolName) {
    return dlsym(library, symbolName);
}

bool freeLibrary(void *library) {
    return dlclose(library) == 0;
}

} // namespace qos::host
