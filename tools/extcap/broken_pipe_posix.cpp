/*
 * Ignores SIGPIPE for the whole process and polls, without waiting, whether a pipe's reader has
 * left.
 */
#include "broken_pipe.h"

#include <csignal>
#include <poll.h>

namespace qelva::extcap {

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool readerGone(FILE *fifo) {
    pollfd entry{fileno(fifo), POLLOUT, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace qelva::extcap
