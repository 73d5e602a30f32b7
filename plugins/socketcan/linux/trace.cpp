// The plug-in's trace, on standard error when the process runs with
// QELVA_TRACE=1.
#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelva::socketcan {

namespace {

bool traceOn() {
    static const bool on = [] {
        const char *value = std::getenv("QELVA_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

} // namespace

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
