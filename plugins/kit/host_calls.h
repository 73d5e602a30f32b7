// What a plug-in needs of the library that loaded it: the event of a
// caller's overlapped record. On Windows these are the system's own calls; elsewhere the plug-in is
// not linked with the library (a program may carry the library's code inside
// it, and a second copy would hold events and handles of its own), so they
// are looked up in the loading process once (posix/host_calls.cpp).
#pragma once

#include "qelva.h"

#include <cstdint>

namespace qelva::kit {

// The platform's OVERLAPPED, as far as a plug-in reads and writes it; its
// layout is asserted against the platform's record in each platform file.
struct OverlappedView {
    uintptr_t Internal;     // the result; REQUEST_RUNNING while the request runs
    uintptr_t InternalHigh; // the bytes moved
    uint32_t Offset;
    uint32_t OffsetHigh;
    void *hEvent;
};
constexpr uintptr_t REQUEST_RUNNING = 0x103; // the platform's STATUS_PENDING

// Sets and resets the event of a caller's overlapped record (its hEvent);
// nothing where the loading library was not found (no event can exist then).
void setOverlappedEvent(void *event);
void resetOverlappedEvent(void *event);

// Whether the loading library's calls were found.
bool hostFound();

// Keeps the plug-in loaded for the life of the process, for threads of its
// own that outlive every handle.
void keepLoaded();

} // namespace qelva::kit
