/*
 * Switches streams to binary with _setmode, so the runtime stops turning LF into CR LF, and
 * recognises regular files with _fstat.
 */
#include "binary_stream.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace qelva::tool {

void makeBinary(FILE *stream) {
    _setmode(_fileno(stream), _O_BINARY);
}

bool isRegularFile(FILE *stream) {
    struct _stat status {};
    return _fstat(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace qelva::tool
