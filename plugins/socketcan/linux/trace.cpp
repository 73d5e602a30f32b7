// The calls of the library that loaded the plug-in, found at run time: the
// plug-in is not linked with the library, since a program may carry the
// library's code inside it and a second copy would hold events of its own.
// Also the plug-in's trace.
#include "platform.h"

#include "qelva_emu.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>

namespace qelva::socketcan {

namespace {

struct HostCalls {
    decltype(&qelvaos_SetEvent) setEvent = nullptr;
    decltype(&qelvaos_ResetEvent) resetEvent = nullptr;
};

bool lookUpAll(void *scope, HostCalls &calls) {
    calls.setEvent = reinterpret_cast<decltype(calls.setEvent)>(dlsym(scope, "qelvaos_SetEvent"));
    calls.resetEvent =
        reinterpret_cast<decltype(calls.resetEvent)>(dlsym(scope, "qelvaos_ResetEvent"));
    if (calls.setEvent != nullptr && calls.resetEvent != nullptr)
        return true;
    calls = HostCalls{};
    return false;
}

// The process's global scope first, then the shared library by its name.
HostCalls findHost() {
    HostCalls calls;
    if (lookUpAll(RTLD_DEFAULT, calls))
        return calls;
    for (int mode : {RTLD_LAZY | RTLD_NOLOAD, RTLD_LAZY})
        if (void *library = dlopen(QELVA_LIBRARY_SONAME, mode))
            if (lookUpAll(library, calls))
                return calls;
    return calls;
}

const HostCalls &hostCalls() {
    static const HostCalls calls = findHost();
    return calls;
}

bool traceOn() {
    static const bool on = [] {
        const char *value = std::getenv("QELVA_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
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

void traceLine(const char *format, ...) {
    if (!traceOn())
        return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "qelva: socketcan: %s\n", text);
}

} // namespace qelva::socketcan
