// The load-time warning box.
#include "win32_api.h"

namespace qelva::os {

int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type) {
    return ::MessageBoxA(static_cast<::HWND>(owner), text, caption, type);
}

} // namespace qelva::os
