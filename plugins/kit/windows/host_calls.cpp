// The loading library's calls on Windows: the event of an overlapped record
// is the caller's event handle in hEvent, its low bit being the
// completion-port flag, set and reset by the system.
#include "host_calls.h"

#include <cstddef>
#include <windows.h>

namespace qelva::kit {

namespace {

static_assert(offsetof(OVERLAPPED, Internal) == offsetof(OverlappedView, Internal), "record");
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(OverlappedView, InternalHigh),
              "record");
static_assert(offsetof(OVERLAPPED, hEvent) == offsetof(OverlappedView, hEvent), "record");
static_assert(sizeof(OVERLAPPED) == sizeof(OverlappedView), "record");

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

bool hostFound() {
    return true;
}

// Pinned: the module is never unloaded, whatever becomes of the library.
void keepLoaded() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&keepLoaded), &self);
}

} // namespace qelva::kit
