// Standard output and pipes carrying capture files: binary on every system.
#pragma once

#include <cstdio>

// Switches an open stream to binary (Windows translates line ends otherwise).
void makeBinary(FILE *stream);
