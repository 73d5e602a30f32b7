// The real Win32 declarations for the pass-through files, and the casts between
// our own types and the platform's. os.h comes first: <windows.h> defines many
// of its names (TRUE, ERROR_SUCCESS, KEY_READ, ...) as macros, which would
// break its declarations if they came before it.
#pragma once

#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace qelva::os::win32 {

// qelva::os::DWORD is uint32_t, the platform's DWORD is unsigned long: the same 32
// bits under another type, so pointers to them are cast, never converted.
static_assert(sizeof(qelva::os::DWORD) == sizeof(::DWORD), "DWORD width");
static_assert(alignof(qelva::os::DWORD) == alignof(::DWORD), "DWORD alignment");
static_assert(sizeof(qelva::os::LONG) == sizeof(::LONG), "LONG width");
static_assert(sizeof(qelva::os::UINT) == sizeof(::UINT), "UINT width");
static_assert(sizeof(qelva::os::BOOL) == sizeof(::BOOL), "BOOL width");

inline ::DWORD *native(qelva::os::DWORD *value) {
    return reinterpret_cast<::DWORD *>(value);
}
inline ::LONG volatile *native(qelva::os::LONG volatile *value) {
    return reinterpret_cast<::LONG volatile *>(value);
}

// Our OVERLAPPED is laid out as the platform's, field by field.
static_assert(sizeof(qelva::os::OVERLAPPED) == sizeof(::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(qelva::os::OVERLAPPED, Internal) == offsetof(::OVERLAPPED, Internal),
              "OVERLAPPED.Internal");
static_assert(offsetof(qelva::os::OVERLAPPED, InternalHigh) == offsetof(::OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(qelva::os::OVERLAPPED, Offset) == offsetof(::OVERLAPPED, Offset),
              "OVERLAPPED.Offset");
static_assert(offsetof(qelva::os::OVERLAPPED, OffsetHigh) == offsetof(::OVERLAPPED, OffsetHigh),
              "OVERLAPPED.OffsetHigh");
static_assert(offsetof(qelva::os::OVERLAPPED, hEvent) == offsetof(::OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

inline LPOVERLAPPED native(qelva::os::OVERLAPPED *overlapped) {
    return reinterpret_cast<LPOVERLAPPED>(overlapped);
}

// So is the basic version record.
static_assert(sizeof(qelva::os::OSVERSIONINFOA) == sizeof(::OSVERSIONINFOA), "OSVERSIONINFOA size");
static_assert(offsetof(qelva::os::OSVERSIONINFOA, dwPlatformId) ==
                  offsetof(::OSVERSIONINFOA, dwPlatformId),
              "OSVERSIONINFOA.dwPlatformId");
static_assert(offsetof(qelva::os::OSVERSIONINFOA, szCSDVersion) ==
                  offsetof(::OSVERSIONINFOA, szCSDVersion),
              "OSVERSIONINFOA.szCSDVersion");

inline LPOSVERSIONINFOA native(qelva::os::OSVERSIONINFOA *info) {
    return reinterpret_cast<LPOSVERSIONINFOA>(info);
}

inline ::HANDLE native(qelva::os::HANDLE handle) {
    return handle;
}

static_assert(sizeof(qelva::os::HKEY) == sizeof(::HKEY), "HKEY width");
inline ::HKEY *native(qelva::os::HKEY *key) {
    return reinterpret_cast<::HKEY *>(key);
}
inline ::HKEY nativeKey(qelva::os::HKEY key) {
    return static_cast<::HKEY>(key);
}
inline ::HMODULE nativeModule(qelva::os::HMODULE module) {
    return static_cast<::HMODULE>(module);
}

} // namespace qelva::os::win32
