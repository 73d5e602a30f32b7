// The calling thread's last-error value.
#include "win32_api.h"

namespace qelva::os {

DWORD GetLastError() {
    return static_cast<DWORD>(::GetLastError());
}

void SetLastError(DWORD code) {
    ::SetLastError(code);
}

} // namespace qelva::os
