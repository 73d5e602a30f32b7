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
    qos::OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    qos::GetVersionExA(&version);
    if (version.dwPlatformId != qos::VER_PLATFORM_WIN32_NT) {
        qos::MessageBoxA(nullptr, wrongPlatformText, wrongPlatformCaption, qos::MB_ICONWARNING);
        return false;
    }
    platformVerified = 1;
    return true;
}

qos::BOOL attachProcess() {
    contextSlot = qos::TlsAlloc();
    if (contextSlot == qos::TLS_OUT_OF_INDEXES)
        return qos::FALSE;
    // The process-wide barrier is looked up here, once, so that no call's
    // failure path (a failed open's cleanup) runs that first look-up.
    qos::processBarrierAvailable();
    scanPluginConfiguration();
    return qos::TRUE;
}

void detachProcess() {
    qos::TlsFree(contextSlot);
    unloadPlugins();
}

// Releases the ending thread's context: its event, its record, its slot value.
void detachThread() {
    auto *context = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(contextSlot));
    if (!context)
        return;
    releasePassingSlot(context);
    qos::CloseHandle(context->hEvent);
    qos::LocalFree(context);
    qos::TlsSetValue(contextSlot, nullptr);
}

} // namespace

qos::DWORD contextSlot = qos::TLS_OUT_OF_INDEXES;

} // namespace qelva

namespace qos {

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

} // namespace qos
