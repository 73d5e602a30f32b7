#include "broken_pipe.h"

#include <csignal>

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}
