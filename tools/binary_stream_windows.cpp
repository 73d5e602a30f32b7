/*
 * Sets the stream's file descriptor to binary through the C runtime.
 */
#include "binary_stream.h"

#include <fcntl.h>
#include <io.h>

void makeBinary(FILE *stream) {
    _setmode(_fileno(stream), _O_BINARY);
}
