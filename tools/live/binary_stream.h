// Standard input and output, files and pipes carrying capture files: binary
// on every system, and whether a stream can be rewound.
#pragma once

#include <cstdio>

namespace qelva::tool {

// Switches an open stream to binary (Windows translates line ends otherwise).
void makeBinary(FILE *stream);
// True for a regular file; false for a pipe or a terminal, which cannot seek.
bool isRegularFile(FILE *stream);

} // namespace qelva::tool
