#include "terminal.h"

#include <io.h>
#include <windows.h>

// A console shows colour sequences once virtual terminal processing is on.
bool isColourTerminal(FILE *stream) {
    if (!_isatty(_fileno(stream)))
        return false;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode))
        return false;
    const DWORD VIRTUAL_TERMINAL = 0x0004;
    return SetConsoleMode(console, mode | VIRTUAL_TERMINAL) != 0;
}
