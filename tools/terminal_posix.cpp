/*
 * Counts a stream as a colour terminal whenever its descriptor is a terminal.
 */
#include "terminal.h"

#include <unistd.h>

bool isColourTerminal(FILE *stream) {
    return isatty(fileno(stream)) != 0;
}
