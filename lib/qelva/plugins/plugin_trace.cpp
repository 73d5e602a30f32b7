// The trace's lines: formatted on the stack, handed to the platform whole.
#include "plugins/plugin_trace.h"

#include "canerror/canerror.h"
#include "os.h"

#include <cstdarg>
#include <cstdio>

namespace qelva::trace {

bool enabled = false;

void readSwitch() {
    enabled = qelva::os::traceRequested();
}

void line(const char *format, ...) {
    // The length of "qelva: ", so the formatted text starts over the prefix's terminator.
    constexpr size_t PREFIX_LENGTH = 7;
    char text[768] = "qelva: ";
    va_list arguments;
    va_start(arguments, format);
    // Leaves 761 bytes including the terminator; longer text is cut at 760 characters.
    std::vsnprintf(text + PREFIX_LENGTH, sizeof text - PREFIX_LENGTH, format, arguments);
    va_end(arguments);
    qelva::os::writeTraceLine(text);
}

const char *resultName(uint32_t code) {
    // Stops before the last row, which is never compared; adding to row instead of subtracting
    // from the row count also keeps an empty table from wrapping.
    for (size_t row = 0; row + 1 < canerror::errorTextRows; ++row) {
        if (canerror::errorTextTable[row].code == code)
            return canerror::errorTextTable[row].name;
    }
    return "a code of the plug-in's own";
}

void describeNets(const uint32_t (&logNets)[8], char *text, size_t size) {
    constexpr unsigned NET_COUNT = 256;
    // Net 35, for example, is bit 3 of word 1.
    auto served = [&](unsigned net) { return (logNets[net / 32] >> (net % 32) & 1u) != 0; };
    size_t used = 0;
    text[0] = '\0';
    for (unsigned net = 0; net < NET_COUNT && used < size; ++net) {
        if (!served(net))
            continue;
        unsigned last = net;
        while (last + 1 < NET_COUNT && served(last + 1))
            ++last;
        const char *separator = used == 0 ? "" : ",";
        const int written =
            last == net ? std::snprintf(text + used, size - used, "%s%u", separator, net)
                        : std::snprintf(text + used, size - used, "%s%u-%u", separator, net, last);
        // snprintf returns the length it wanted, so after a cut used can reach or pass size; the
        // loop condition then ends the walk before size - used could wrap.
        used += written > 0 ? static_cast<size_t>(written) : 0;
        // Resumes after the run: nets 0 to 3 print as "0-3" and the search goes on at 4.
        net = last;
    }
    if (used == 0)
        std::snprintf(text, size, "none");
}

} // namespace qelva::trace
