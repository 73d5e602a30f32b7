#include "broken_pipe.h"

// Windows raises no signal: the write fails.
void ignoreBrokenPipe() {}
