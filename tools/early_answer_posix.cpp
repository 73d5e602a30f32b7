// `qelva --version` is answered before the program's static initialisation:
// the program carries the library and the C++ runtime, whose constructors
// (and the destructors that exit() then runs) cost more than the answer. The
// loader calls the functions of .preinit_array with the program's arguments
// once it has relocated the program and the C library; this one writes the
// version line with plain system calls and ends the process, or returns and
// lets the program start as usual.
#include "qelva_tool.h"
#include "version_text.h"

#include <cerrno>
#include <unistd.h>

namespace {

void writeAll(int fd, const char *text, size_t length) {
    while (length != 0) {
        ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // as the stream would: the status stays 0
        text += written;
        length -= size_t(written);
    }
}

void answerVersionEarly(int argc, char **argv, char **) {
    if (!asksForVersion(argc, argv))
        return;
    writeAll(STDOUT_FILENO, VERSION_TEXT.text, VERSION_TEXT.length);
    _exit(0);
}

__attribute__((section(".preinit_array"), used)) void (*earlyAnswer)(int, char **,
                                                                     char **) = answerVersionEarly;

} // namespace
