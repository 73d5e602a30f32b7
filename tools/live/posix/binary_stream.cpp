/*
 * Recognises regular files with fstat; makeBinary is empty because POSIX streams translate no line
 * ends.
 */
#include "binary_stream.h"

#include <sys/stat.h>

namespace qelva::tool {

void makeBinary(FILE *) {}

bool isRegularFile(FILE *stream) {
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace qelva::tool
