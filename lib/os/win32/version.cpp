// Platform identity: the basic version record.
#include "win32_api.h"

namespace qelva::os {

BOOL GetVersionExA(OSVERSIONINFOA *info) {
    return ::GetVersionExA(win32::native(info));
}

} // namespace qelva::os
