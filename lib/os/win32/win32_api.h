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

namespace qos::win32 {

// qos::DWORD is uint32_t, the platform's DWORD is unsigned long: the same 32
// bits under another type, so pointers to them are cast, never converted.
static_assert(sizeof(qos::DWORD) == sizeof(::DWORD), "DWORD width");
static_assert(alignof(qos::DWORD) == alignof(::DWORD), "DWORD alignment");
static_assert(sizeof(qos::LONG) == sizeof(::LONG), "LONG width");
static_assert(sizeof(qos::UINT) == sizeof(::UINT), "UINT width");
static_assert(sizeof(qos::BOOL) == sizeof(::BOOL), "BOOL width");

inline ::DWORD *native(qos::DWORD *value) {
    return reinterpret_cast<::DWORD *>(value);
}
inline ::LONG volatile *native(qos::LONG volatile *value) {
    return reinterpret_cast<::LONG volatile *>(value);
}

// Our OVERLAPPED is laid out as the platform's, field by field.
static_assert(sizeof(qos::OVERLAPPED) == sizeof(::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(qos::OVERLAPPED, Internal) == offsetof(::OVERLAPPED, Internal),
              "OVERLAPPED.Internal");
static_assert(offsetof(qos::OVERLAPPED, InternalHigh) == offsetof(::OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(qos::OVERLAPPED, Offset) == offsetof(::OVERLAPPED, Offset),
              "OVERLAPPED.Offset");
static_assert(offsetof(qos::OVERLAPPED, OffsetHigh) == offsetof(::OVERLAPPED, OffsetHigh),
              "OVERLAPPED.OffsetHigh");
static_assert(offsetof(qos::OVERLAPPED, hEvent) == offsetof(::OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

inline LPOVERLAPPED native(qos::OVERLAPPED *overlapped) {
    return reinterpret_cast<LPOVERLAPPED>(overlapped);
}

// So is the basic version record.
static_assert(sizeof(qos::OSVERSIONINFOA) == sizeof(::OSVERSIONINFOA), "OSVERSIONINFOA size");
static_assert(offsetof(qos::OSVERSIONINFOA, dwPlatformId) ==
                  offsetof(::OSVERSIONINFOA, dwPlatformId),
              "OSVERSIONINFOA.dwPlatformId");
static_assert(offsetof(qos::OSVERSIONINFOA, szCSDVersion) ==
                  offsetof(::OSVERSIONINFOA, szCSDVersion),
              "OSVERSIONINFOA.szCSDVersion");

inline LPOSVERSIONINFOA native(qos::OSVERSIONINFOA *info) {
    return reinterpret_cast<LPOSVERSIONINFOA>(info);
}

inline ::HANDLE native(qos::HANDLE handle) {
    return handle;
}

static_assert(sizeof(qos::HKEY) == sizeof(::HKEY), "HKEY width");
inline ::HKEY *native(qos::HKEY *key) {
    return reinterpret_cast<::HKEY *>(key);
}
inline ::HKEY nativeKey(qos::HKEY key) {
    return static_cast<::HKEY>(key);
}
inline ::HMODULE nativeModule(qos::HMODULE module) {
    return static_cast<::HMODULE>(module);
}

} // namespace qos::win32
