// The decision trace on Windows: switched on by QELVA_TRACE=1 in the
// process's environment; each line goes to the debugger's output (seen in a
// debugger or a debug-output viewer, also for programs without a console)
// and to standard error when the process has one. The thread's last-error
// value is kept, since a failed canOpen leaves its reason there.
// win32_api.h first: it brings os.h in before <windows.h>.
#include "win32_api.h"

#include "host/windows/loader_message.h"

#include <cstring>

namespace qelva::os {

bool traceRequested() {
    const ::DWORD savedError = ::GetLastError();
    char value[8] = {};
    const ::DWORD length = ::GetEnvironmentVariableA("QELVA_TRACE", value, sizeof value);
    ::SetLastError(savedError);
    return length == 1 && value[0] == '1';
}

void writeTraceLine(const char *line) {
    const ::DWORD savedError = ::GetLastError();
    char text[600];
    const size_t length = strnlen(line, sizeof text - 2);
    std::memcpy(text, line, length);
    text[length] = '\n';
    text[length + 1] = '\0';
    ::OutputDebugStringA(text);
    ::HANDLE standardError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE) {
        ::DWORD written = 0;
        ::WriteFile(standardError, text, static_cast<::DWORD>(length + 1), &written, nullptr);
    }
    ::SetLastError(savedError);
}

const char *lastLoaderMessage() {
    return host::systemMessage(::GetLastError());
}

} // namespace qelva::os
