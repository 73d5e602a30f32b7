// The fifo to Wireshark: a write to a pipe whose reader went away fails
// instead of ending the program, and a capture with nothing to write can
// still see that Wireshark closed its end.
#pragma once

#include <cstdio>

namespace qelva::extcap {

void ignoreBrokenPipe();
// True once the reader of a pipe closed it; false for files and open pipes.
bool readerGone(FILE *fifo);

} // namespace qelva::extcap
