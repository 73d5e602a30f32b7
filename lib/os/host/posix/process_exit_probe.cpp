// Tells the emulation when a thread's end is the end of the process: the
// initial thread's thread-local objects go only at exit(), where Windows sends
// no DLL_THREAD_DETACH (only the DLL_PROCESS_DETACH that follows).
#include "os/emu/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool isInitialThread() {
    return syscall(SYS_gettid) == getpid();
}

struct ProbeInstaller {
    ProbeInstaller() { qelva::emu::setProcessExitProbe(isInitialThread); }
};

ProbeInstaller probeInstaller;

} // namespace
