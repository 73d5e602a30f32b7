// Whether a stream shows on a terminal that understands colour sequences.
#pragma once

#include <cstdio>

bool isColourTerminal(FILE *stream);
