// The event of an overlapped record on Windows: the caller's event handle in
// the record's hEvent, its low bit being the completion-port flag.
#include "overlapped.h"
#include "platform.h"

#include <cstddef>
#include <windows.h>

namespace qelva::virtual_bus {

static_assert(offsetof(OVERLAPPED, Internal) == offsetof(OverlappedView, Internal), "record");
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(OverlappedView, InternalHigh),
              "record");
static_assert(offsetof(OVERLAPPED, hEvent) == offsetof(OverlappedView, hEvent), "record");
static_assert(sizeof(OVERLAPPED) == sizeof(OverlappedView), "record");

namespace {
HANDLE eventOf(void *event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) & ~uintptr_t{1});
}
} // namespace

void setOverlappedEvent(void *event) {
    SetEvent(eventOf(event));
}
void resetOverlappedEvent(void *event) {
    ResetEvent(eventOf(event));
}

} // namespace qelva::virtual_bus
