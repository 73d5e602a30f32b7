// The system's message text for a loader failure's last-error value, in a
// buffer of the calling thread, without line breaks; the thread's last-error
// value is left as it was.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qelva::os::host {

inline const char *systemMessage(DWORD code) {
    thread_local char text[256];
    const DWORD savedError = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    text[length] = '\0';
    SetLastError(savedError);
    return text;
}

} // namespace qelva::os::host
