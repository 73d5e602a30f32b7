// The trace of the plug-in decisions, for the question "why was my net not
// found": one line per decision (each registry subkey taken or skipped and
// why, each library load and entry look-up with the loader's error, each
// plug-in's answer to an offer). Off unless the process was started with
// QELVA_TRACE=1; when off, a trace point costs one test of a flag.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelva::trace {

// Set once, when the configuration is scanned at attach.
extern bool enabled;

// Reads the switch; called by the scan before its first decision.
void readSwitch();

// Writes one line, "qelva: " and the formatted text.
void line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The catalogue name of a result code, for the lines about results.
const char *resultName(uint32_t code);

// The nets of a "LogNets" set as ranges ("0-3,8,255", "none") in text.
void describeNets(const uint32_t (&logNets)[8], char *text, size_t size);

} // namespace qelva::trace

#define QELVA_TRACE(...)                                                                           \
    do {                                                                                           \
        if (::qelva::trace::enabled)                                                               \
            ::qelva::trace::line(__VA_ARGS__);                                                     \
    } while (0)
