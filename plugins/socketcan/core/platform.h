// What the plug-in needs of the process that loaded it: the event of a
// caller's overlapped record, set and reset through the library's calls.
#pragma once

namespace qelva::socketcan {

void setOverlappedEvent(void *event);
void resetOverlappedEvent(void *event);

// A line of the plug-in's trace ("qelva: socketcan: ..."), written when the
// process runs with QELVA_TRACE=1.
void traceLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace qelva::socketcan
