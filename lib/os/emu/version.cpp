// GetVersionExA: an NT-family system unless a test says otherwise.
#include "emu_control.h"
#include "fault_injection.h"

#include <atomic>
#include <cstring>

namespace emu {
namespace {
std::atomic<qos::DWORD> platformId{qos::VER_PLATFORM_WIN32_NT};
constexpr qos::DWORD kExtendedRecordSize = 156; // OSVERSIONINFOEXA
} // namespace

void setPlatformId(qos::DWORD id) {
    platformId.store(id);
}

} // namespace emu

namespace qos {

BOOL GetVersionExA(OSVERSIONINFOA *info) {
    if (emu::injectedFailure(emu::Call::GetVersionExA))
        return FALSE;
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                            info->dwOSVersionInfoSize != emu::kExtendedRecordSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = emu::platformId.load();
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

} // namespace qos
