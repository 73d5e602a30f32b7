#include "host_library.h"
#include "platform.h"

#include <dlfcn.h>
#include <initializer_list>

namespace qelva::virtual_bus {

namespace {

template <typename Function> bool lookUp(void *scope, const char *name, Function &function) {
    function = reinterpret_cast<Function>(dlsym(scope, name));
    return function != nullptr;
}

bool lookUpAll(void *scope, HostCalls &calls) {
    bool found = lookUp(scope, "canFormatFrame", calls.formatFrame) &&
                 lookUp(scope, "qelvaos_SetEvent", calls.setEvent) &&
                 lookUp(scope, "qelvaos_ResetEvent", calls.resetEvent);
    if (!found)
        calls = HostCalls{};
    return found;
}

// In the process's global scope: a program linked with the shared library,
// or one that has the library's code inside it and exports its functions.
// Else the shared library loaded with a scope of its own (as an interpreter
// loads it), found among the loaded objects by its name. The last resort
// loads it, for programs that hold the library's code without exporting it.
HostCalls findHost() {
    HostCalls calls{};
    if (lookUpAll(RTLD_DEFAULT, calls))
        return calls;
    for (int mode : {RTLD_LAZY | RTLD_NOLOAD, RTLD_LAZY})
        if (void *library = dlopen(QELVA_LIBRARY_SONAME, mode))
            if (lookUpAll(library, calls))
                return calls;
    return calls;
}

} // namespace

const HostCalls &hostCalls() {
    static const HostCalls calls = findHost();
    return calls;
}

QelvaResult hostFormatFrame(const FrameRecord *frame, FrameBitImage *image, uint32_t selector) {
    const HostCalls &calls = hostCalls();
    return calls.formatFrame ? calls.formatFrame(frame, image, selector) : QELVA_INVALID_PARAMETER;
}

} // namespace qelva::virtual_bus
