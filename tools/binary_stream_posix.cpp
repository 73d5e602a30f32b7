/*
 * Does nothing, since POSIX streams do not translate line ends.
 */
#include "binary_stream.h"

void makeBinary(FILE *) {}
