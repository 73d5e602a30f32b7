// FlushProcessWriteBuffers on Windows, for both Windows builds: the
// platform's own, looked up at run time, since the systems before Vista lack
// it and the library must load there. Without it, processBarrierAvailable()
// is false and the barrier does nothing.
// os.h comes first: <windows.h> defines some of its names as macros.
#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qelva::os {
namespace {

using BarrierFunction = VOID(WINAPI *)();

// The thread's last-error value is kept around the whole guarded first use:
// the runtime's guard of the static reaches the thread library, whose
// TlsGetValue clears it, before the look-up itself runs.
BarrierFunction platformBarrier() {
    const DWORD savedError = ::GetLastError();
    static const BarrierFunction barrier = [] {
        ::HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        return kernel ? reinterpret_cast<BarrierFunction>(reinterpret_cast<void *>(
                            ::GetProcAddress(kernel, "FlushProcessWriteBuffers")))
                      : nullptr;
    }();
    ::SetLastError(savedError);
    return barrier;
}

} // namespace

void FlushProcessWriteBuffers() {
    if (BarrierFunction barrier = platformBarrier())
        barrier();
}

bool processBarrierAvailable() {
    return platformBarrier() != nullptr;
}

} // namespace qelva::os
