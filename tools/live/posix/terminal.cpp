/*
 * Relies on isatty alone: a terminal is taken to handle colour and control sequences without being
 * switched over.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace qelva::tool {

bool isTerminal(FILE *stream) {
    return isatty(fileno(stream)) != 0;
}

bool isColourTerminal(FILE *stream) {
    return isTerminal(stream);
}

int terminalColumns(FILE *stream) {
    winsize size{};
    // A failed size query gives 0 columns, just as a stream without a terminal does.
    if (!isTerminal(stream) || ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

bool enableControlSequences(FILE *stream) {
    return isTerminal(stream);
}

} // namespace qelva::tool
