#include "handles/attach_detach.h"

#include "device/request_gate.h"
#include "plugins/plugin_loader.h"

#include <cstring>

namespace qelva {
namespace {

constexpr const char *wrongPlatformText =
    "This DLL is intended for use with Windows NT/2000/XP/2003/Vista";
constexpr const char *wrongPlatformCaption = "QELVA.DLL";

uint32_t platformVerified = 0;

// Runs until it has once passed; shows the warning each time it fails.
bool checkPlatform() {
    if (platformVerified)
        return true;
    qelva::os::OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    qelva::os::GetVersionExA(&version);
    if (version.dwPlatformId != qelva::os::VER_PLATFORM_WIN32_NT) {
        qelva::os::MessageBoxA(nullptr, wrongPlatformText, wrongPlatformCaption,
                               qelva::os::MB_ICONWARNING);
        return false;
    }
    platformVerified = 1;
    return true;
}

qelva::os::BOOL attachProcess() {
    contextSlot = qelva::os::TlsAlloc();
    if (contextSlot == qelva::os::TLS_OUT_OF_INDEXES)
        return qelva::os::FALSE;
    // The process-wide barrier is looked up here, once, so that no call's
    // failure path (a failed open's cleanup) runs that first look-up.
    qelva::os::processBarrierAvailable();
    scanPluginConfiguration();
    return qelva::os::TRUE;
}

void detachProcess() {
    qelva::os::TlsFree(contextSlot);
    unloadPlugins();
}

// Releases the ending thread's context: its event, its record, its slot value.
void detachThread() {
    auto *context = static_cast<qelva::os::OVERLAPPED *>(qelva::os::TlsGetValue(contextSlot));
    if (!context)
        return;
    releasePassingSlot(context);
    qelva::os::CloseHandle(context->hEvent);
    qelva::os::LocalFree(context);
    qelva::os::TlsSetValue(contextSlot, nullptr);
}

} // namespace

qelva::os::DWORD contextSlot = qelva::os::TLS_OUT_OF_INDEXES;

} // namespace qelva

namespace qelva::os {

BOOL libraryEntryRoutine(HMODULE, DWORD reason, void *) {
    using namespace qelva;
    if (!checkPlatform())
        return FALSE;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return attachProcess();
    case DLL_PROCESS_DETACH:
        detachProcess();
        return TRUE;
    case DLL_THREAD_DETACH:
        detachThread();
        return TRUE;
    default:
        return TRUE;
    }
}

} // namespace qelva::os
