// The calls of the library that loaded the plug-in, found at run time: in the
// process's global scope (a program linked with the shared library, or one
// that has the library's code inside it and exports its functions), else the
// shared library loaded with a scope of its own (as an interpreter loads it),
// found among the loaded objects by its name. The last resort loads it, for
// programs that hold the library's code without exporting it.
#include "host_calls.h"

#include "qelva_emu.h"

#include <cstddef>
#include <dlfcn.h>
#include <initializer_list>

namespace qelva::kit {

namespace {

static_assert(offsetof(_OVERLAPPED, Internal) == offsetof(OverlappedView, Internal), "record");
static_assert(offsetof(_OVERLAPPED, InternalHigh) == offsetof(OverlappedView, InternalHigh),
              "record");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(OverlappedView, hEvent), "record");
static_assert(sizeof(_OVERLAPPED) == sizeof(OverlappedView), "record");

struct HostCalls {
    decltype(&canFormatFrame) formatFrame;
    decltype(&qelvaos_SetEvent) setEvent;
    decltype(&qelvaos_ResetEvent) resetEvent;
};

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

// Every member is null when none was found.
const HostCalls &hostCalls() {
    static const HostCalls calls = findHost();
    return calls;
}

} // namespace

void setOverlappedEvent(void *event) {
    if (auto setEvent = hostCalls().setEvent)
        setEvent(event);
}

void resetOverlappedEvent(void *event) {
    if (auto resetEvent = hostCalls().resetEvent)
        resetEvent(event);
}

bool hostFound() {
    return hostCalls().formatFrame != nullptr;
}

// A plug-in with threads of its own is linked with -z nodelete.
void keepLoaded() {}

} // namespace qelva::kit
