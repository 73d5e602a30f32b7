// The platform seam: the subset of Win32 calls the library uses, with their
// documented semantics, in namespace qelva::os. Two implementations stand behind it:
// win32/ passes straight through to the real calls, emu/ is our portable
// emulation. The library's logic includes this header and nothing else of the
// platform.
#pragma once

#include <cstddef>
#include <cstdint>

// Zero-filled tables of which a process touches only a little (slots found
// by hashing or by index): kept apart from the small variables, so that
// these share few pages and a process faults fewer of them in at start.
#if defined(__ELF__) && defined(__x86_64__)
#define QOS_SPARSE_ZEROED __attribute__((section(".lbss.qelva")))
#else
#define QOS_SPARSE_ZEROED
#endif

namespace qelva::os {

using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using HANDLE = void *;
using HMODULE = void *;
using HKEY = void *;
using HWND = void *;
using FARPROC = void (*)();

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// The overlapped record, laid out as the platform's OVERLAPPED: two status
// words, two offset words, the event handle (20 bytes on 32-bit targets).
struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
static_assert(offsetof(OVERLAPPED, Offset) == 2 * sizeof(void *), "OVERLAPPED.Offset");
static_assert(offsetof(OVERLAPPED, hEvent) == 2 * sizeof(void *) + 8, "OVERLAPPED.hEvent");
static_assert(sizeof(void *) != 4 || sizeof(OVERLAPPED) == 20, "OVERLAPPED is 20 bytes");

// The basic version record of GetVersionExA (148 bytes).
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

// Fault codes reported by the fault guard
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_CPP_EXCEPTION = 0xE06D7363; // a C++ exception escaped

// Thread-local storage
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// Local heap
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;

// Device files
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Waits
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Version query
constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// Message box
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr int IDOK = 1;

// Registry
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Library entry routine reasons
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// Interlocked operations: full barriers, on 32-bit words. They are the
// processor's locked instructions on every platform (the platform's own are
// compiler intrinsics too), so they are defined here, inline.
inline LONG InterlockedIncrement(LONG volatile *target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile *target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
// Returns the value found, whether or not it was replaced.
inline LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// Makes every thread of the process run a full memory barrier before it
// returns: the heavy side of an asymmetric barrier, whose light side on the
// other threads is a compiler barrier only. Only where
// processBarrierAvailable(); elsewhere it does nothing, and users of the
// barrier take a path that needs none.
void FlushProcessWriteBuffers();
bool processBarrierAvailable();

// The calling thread's last-error value.
DWORD GetLastError();
void SetLastError(DWORD code);

// Thread-local storage slots.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
void *TlsGetValue(DWORD index); // sets last error to 0 on success
BOOL TlsSetValue(DWORD index, void *value);

// The process's local heap.
void *LocalAlloc(UINT flags, size_t bytes);
void *LocalFree(void *memory); // null on success

// Kernel objects: events and device files.
HANDLE CreateEventA(void *security, BOOL manualReset, BOOL initialState, const char *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);
HANDLE CreateFileA(const char *path, DWORD access, DWORD shareMode, void *security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void *input, DWORD inputLength, void *output,
                     DWORD outputLength, DWORD *bytesReturned, OVERLAPPED *overlapped);
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *bytesTransferred, BOOL wait);

// Platform identity and user interface.
BOOL GetVersionExA(OSVERSIONINFOA *info);
int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type);

// Registry (read only).
LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, DWORD access, HKEY *result);
LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *nameLength, DWORD *reserved,
                   char *className, DWORD *classLength, void *lastWriteTime);
LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *dataLength);
LONG RegCloseKey(HKEY key);
// Where the registry the Reg* calls read comes from, in a few words for the
// trace ("the registry file /etc/qelva/registry.reg (...), which does not
// exist"; on Windows the system's registry), cut to capacity bytes.
void describeRegistrySource(char *text, size_t capacity);

// Dynamic libraries.
HMODULE LoadLibraryA(const char *fileName);
FARPROC GetProcAddress(HMODULE module, const char *procName);
BOOL FreeLibrary(HMODULE module);

// The fault guard: runs work(context) and returns true with its result in
// *result. When the processor or the platform raises a fault inside it (an
// access violation, an illegal instruction, a division by zero) or a C++
// exception escapes from it, the work is abandoned and the guard returns
// false with the fault's code (EXCEPTION_ACCESS_VIOLATION, ...) in
// *faultCode. Faults outside a guarded call are left to the application's
// own handlers. Guards nest and may run on any number of threads at once.
using GuardedWork = uint32_t (*)(void *context);
bool runGuarded(GuardedWork work, void *context, uint32_t *result, uint32_t *faultCode);

// The decision trace, the library's one diagnostic output, off unless the
// user asks for it: traceRequested() says whether the process was started
// with the environment variable QELVA_TRACE set to 1; writeTraceLine() writes
// one line (a newline is added) to standard error, and on Windows also to
// the debugger's output (OutputDebugStringA). lastLoaderMessage() is the
// loader's own words for the last LoadLibraryA or GetProcAddress failure on
// this thread (the dynamic loader's message, or the system's message text
// for the last-error value), or "" when it has none.
bool traceRequested();
void writeTraceLine(const char *line);
const char *lastLoaderMessage();

// The library's attach and detach routine, defined by the library. The
// platform calls it: on Windows it is the DLL's entry routine; the emulation
// calls it at load, at unload and at every thread's exit, in the order the
// Windows loader would.
BOOL libraryEntryRoutine(HMODULE module, DWORD reason, void *reserved);

} // namespace qelva::os
