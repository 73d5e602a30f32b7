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

namespace qos {
namespace {

using BarrierFunction = VOID(WINAPI *)();

BarrierFunction platformBarrier() {
    static const BarrierFunction barrier = [] {
        const DWORD savedError = ::GetLastError();
        ::HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        auto found = kernel ? reinterpret_cast<BarrierFunction>(reinterpret_cast<void *>(
                                  ::GetProcAddress(kernel, "FlushProcessWriteBuffers")))
                            : nullptr;
        ::SetLastError(savedError);
        return found;
    }();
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

} // namespace qos
