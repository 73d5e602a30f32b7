// The event of an overlapped record on Linux: an event of the library's
// emulation, set and reset through the calls it exports.
#include "overlapped.h"
#include "platform.h"

#include "qelva_emu.h"

#include <cstddef>

namespace qvirtual {

static_assert(offsetof(_OVERLAPPED, Internal) == offsetof(OverlappedView, Internal), "record");
static_assert(offsetof(_OVERLAPPED, InternalHigh) == offsetof(OverlappedView, InternalHigh),
              "record");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(OverlappedView, hEvent), "record");
static_assert(sizeof(_OVERLAPPED) == sizeof(OverlappedView), "record");

void setOverlappedEvent(void *event) {
    qelvaos_SetEvent(event);
}
void resetOverlappedEvent(void *event) {
    qelvaos_ResetEvent(event);
}

} // namespace qvirtual
