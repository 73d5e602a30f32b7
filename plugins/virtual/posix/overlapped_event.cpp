// The event of an overlapped record on Linux: an event of the library's
// emulation, set and reset through the calls of the library that loaded the
// plug-in.
#include "host_library.h"
#include "overlapped.h"
#include "platform.h"

#include <cstddef>

namespace qelva::virtual_bus {

static_assert(offsetof(_OVERLAPPED, Internal) == offsetof(OverlappedView, Internal), "record");
static_assert(offsetof(_OVERLAPPED, InternalHigh) == offsetof(OverlappedView, InternalHigh),
              "record");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(OverlappedView, hEvent), "record");
static_assert(sizeof(_OVERLAPPED) == sizeof(OverlappedView), "record");

// A record's event exists only where the host was found: the net was opened.
void setOverlappedEvent(void *event) {
    if (auto setEvent = hostCalls().setEvent)
        setEvent(event);
}
void resetOverlappedEvent(void *event) {
    if (auto resetEvent = hostCalls().resetEvent)
        resetEvent(event);
}

} // namespace qelva::virtual_bus
