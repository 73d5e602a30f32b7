// Platform identity: the basic version record.
#include "win32_api.h"

namespace qos {

BOOL GetVersionExA(OSVERSIONINFOA *info) {
    return ::GetVersionExA(win32::native(info));
}

} // namespace qos
