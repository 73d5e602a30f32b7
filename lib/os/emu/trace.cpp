// The decision trace over the emulation: switched on by QELVA_TRACE=1 in the
// environment, written to standard error; the loader's messages are the host
// loader's own.
#include "host/host_loader.h"
#include "os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelva::os {

bool traceRequested() {
    const char *value = std::getenv("QELVA_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void writeTraceLine(const char *line) {
    std::fprintf(stderr, "%s\n", line);
}

const char *lastLoaderMessage() {
    return host::lastFailureMessage();
}

} // namespace qelva::os
