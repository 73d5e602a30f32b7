// GetVersionExA: an NT-family system unless a test says otherwise.
#include "emu_control.h"
#include "fault_injection.h"

#include <atomic>
#include <cstring>

namespace qelva::emu {
namespace {
// Atomic because it may be changed while other threads ask for the version.
std::atomic<qelva::os::DWORD> platformId{qelva::os::VER_PLATFORM_WIN32_NT};
constexpr qelva::os::DWORD kExtendedRecordSize = 156; // OSVERSIONINFOEXA
} // namespace

void setPlatformId(qelva::os::DWORD id) {
    platformId.store(id);
}

} // namespace qelva::emu

namespace qelva::os {

BOOL GetVersionExA(OSVERSIONINFOA *info) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::GetVersionExA))
        return FALSE;
    // The caller must set the size field before the call; both the plain and the extended record
    // are accepted. Only the fields they share are filled, so the extra ones of an extended record
    // stay as the caller left them.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                            info->dwOSVersionInfoSize != qelva::emu::kExtendedRecordSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = qelva::emu::platformId.load();
    // Leaves an empty service pack string.
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

} // namespace qelva::os
