// What the plug-in needs of the process that loaded it beyond the kit's
// calls (host_calls.h): its trace.
#pragma once

namespace qelva::socketcan {

// A line of the plug-in's trace ("qelva: socketcan: ..."), written when the
// process runs with QELVA_TRACE=1.
void traceLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace qelva::socketcan
