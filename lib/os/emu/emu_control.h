// The emulation's test interface: make any emulated call fail on purpose,
// change what the platform reports, and read back what the emulation saw
// (message boxes, the load-time attach, live local-heap blocks).
#pragma once

#include "os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelva::emu {

// Every emulated call that a test can make fail, once, as data.
#define QELVA_EMU_CALLS(X)                                                                         \
    X(LocalAlloc)                                                                                  \
    X(LocalFree)                                                                                   \
    X(TlsAlloc)                                                                                    \
    X(TlsFree)                                                                                     \
    X(TlsGetValue)                                                                                 \
    X(TlsSetValue)                                                                                 \
    X(CreateEventA)                                                                                \
    X(SetEvent)                                                                                    \
    X(ResetEvent)                                                                                  \
    X(WaitForSingleObject)                                                                         \
    X(CloseHandle)                                                                                 \
    X(CreateFileA)                                                                                 \
    X(DeviceIoControl)                                                                             \
    X(GetOverlappedResult)                                                                         \
    X(GetVersionExA)                                                                               \
    X(MessageBoxA)                                                                                 \
    X(RegOpenKeyExA)                                                                               \
    X(RegEnumKeyExA)                                                                               \
    X(RegQueryValueExA)                                                                            \
    X(RegCloseKey)                                                                                 \
    X(LoadLibraryA)                                                                                \
    X(GetProcAddress)                                                                              \
    X(FreeLibrary)

enum class Call : unsigned {
#define QELVA_EMU_CALL_ENUM(name) name,
    QELVA_EMU_CALLS(QELVA_EMU_CALL_ENUM)
#undef QELVA_EMU_CALL_ENUM
        Count
};

// The name of a call, for test messages ("CreateFileA").
const char *callName(Call call);

constexpr uint32_t kForever = 0xFFFFFFFF;

// From now on `call` succeeds `successesFirst` more times, then fails `times`
// times (kForever: for good) with `error` as the thread's last-error value,
// doing nothing else. A new plan for the same call replaces the old one.
void failCall(Call call, qelva::os::DWORD error, uint32_t successesFirst = 0,
              uint32_t times = kForever);
// Removes every injected fault.
void clearFaults();
// How many injected failures `call` has produced since the last clearFaults().
uint32_t injectedFailures(Call call);

// The platform identifier that GetVersionExA reports (VER_PLATFORM_WIN32_NT
// unless changed here or by the environment variable QELVA_EMU_PLATFORM_ID,
// which is read before the load-time attach).
void setPlatformId(qelva::os::DWORD platformId);

// Every message box shown so far, oldest first.
struct MessageBoxRecord {
    std::string text;
    std::string caption;
    qelva::os::UINT style;
};
std::vector<MessageBoxRecord> messageBoxes();
void clearMessageBoxes();

// Whether the load-time DLL_PROCESS_ATTACH call returned TRUE.
bool loadAttachSucceeded();

// The module attaches while the program starts, unless the program replaces
// this (weak) definition with one that returns true: then it attaches at the
// first loadModule(). loadModule() does nothing once the module is loaded.
bool attachesOnFirstUse();
void loadModule();

// Blocks from LocalAlloc not yet given back with LocalFree.
long liveLocalAllocations();

// Kernel objects (events, device files) whose last handle is not yet closed
// or which are still referenced by a call in progress.
long liveKernelObjects();

// Called on the notified thread just before each call of the library's entry
// routine, with its reason (tests use it to watch thread-exit notification);
// null removes it.
using EntryObserver = void (*)(qelva::os::DWORD reason);
void setEntryObserver(EntryObserver observer);

} // namespace qelva::emu
