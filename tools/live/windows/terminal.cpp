/*
 * Answers terminal questions through the console behind a stream, and turns on its control
 * sequences when colour or cursor control is wanted.
 */
#include "terminal.h"

#include <io.h>
#include <windows.h>

namespace qelva::tool {

namespace {

HANDLE consoleOf(FILE *stream) {
    if (!_isatty(_fileno(stream)))
        return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool isTerminal(FILE *stream) {
    return _isatty(_fileno(stream)) != 0;
}

// A console shows colour sequences once virtual terminal processing is on.
bool isColourTerminal(FILE *stream) {
    HANDLE console = consoleOf(stream);
    DWORD mode = 0;
    // _isatty also accepts character devices such as NUL; GetConsoleMode fails for those, which
    // rules them out here.
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return false;
    const DWORD VIRTUAL_TERMINAL = 0x0004;
    // Asking changes the console: the mode stays on afterwards, with the other mode bits kept.
    return SetConsoleMode(console, mode | VIRTUAL_TERMINAL) != 0;
}

int terminalColumns(FILE *stream) {
    HANDLE console = consoleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
        return 0;
    // Both edges are inclusive, so a window from column 0 to 119 is 120 wide.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool enableControlSequences(FILE *stream) {
    return isColourTerminal(stream);
}

} // namespace qelva::tool
