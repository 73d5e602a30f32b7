// GetTickCount64 for the threads runtime that the Windows builds link
// statically: it calls the function through its import slot, and the
// function exists only from Vista on. This file provides the slot itself, so
// the library imports nothing newer than Windows XP: the slot leads to the
// platform's function where there is one, otherwise to a 64-bit count built
// on GetTickCount.
#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

using TickFunction = ULONGLONG(WINAPI *)();

// The millisecond count of GetTickCount, extended past its wrap at 2^32:
// monotonic, and exact as long as it is read at least once in 24 days (the
// runtime reads it only while it waits with a time limit).
std::atomic<uint64_t> lastTick{0};

ULONGLONG WINAPI extendedTickCount() {
    uint64_t last = lastTick.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t ahead = uint32_t(::GetTickCount() - uint32_t(last));
        if (ahead >= 0x80000000u)
            return last; // another thread stored a later reading meanwhile
        if (lastTick.compare_exchange_weak(last, last + ahead, std::memory_order_acq_rel))
            return last + ahead;
    }
}

// 0 until looked up; then the function to use.
std::atomic<TickFunction> tickFunction{nullptr};

ULONGLONG WINAPI tickCount64() {
    TickFunction function = tickFunction.load(std::memory_order_acquire);
    if (!function) {
        const DWORD savedError = ::GetLastError();
        HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        function = kernel ? reinterpret_cast<TickFunction>(reinterpret_cast<void *>(
                                ::GetProcAddress(kernel, "GetTickCount64")))
                          : nullptr;
        if (!function)
            function = extendedTickCount;
        ::SetLastError(savedError);
        tickFunction.store(function, std::memory_order_release);
    }
    return function();
}

} // namespace

// The import slot under its 32-bit linker name; the runtime's calls go
// through it. (The 64-bit build, for systems that all have the function,
// imports it as before.)
extern "C" {
TickFunction qelvaTickCountSlot __asm__("__imp__GetTickCount64@0") = tickCount64;
}
