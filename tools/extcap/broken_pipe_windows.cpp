/*
 * Finds out whether a pipe's reader has left by peeking at the pipe.
 */
#include "broken_pipe.h"

#include <io.h>
#include <windows.h>

namespace qelva::extcap {

// Windows raises no signal: the write fails.
void ignoreBrokenPipe() {}

bool readerGone(FILE *fifo) {
    HANDLE handle = HANDLE(_get_osfhandle(_fileno(fifo)));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_PIPE)
        return false;
    DWORD available = 0;
    // A peek that works means the pipe is connected; a failure counts as a closed reader for the
    // three errors below alone.
    if (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr))
        return false;
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
}

} // namespace qelva::extcap
