// FlushProcessWriteBuffers on POSIX: the kernel's membarrier when it offers
// the expedited private command, otherwise a change of a page's protection,
// which makes the kernel interrupt every processor running this process.
#include "os.h"

#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/membarrier.h>
#endif

namespace qelva::os {
namespace {

bool registerExpeditedBarrier() {
#if defined(__linux__) && defined(__NR_membarrier)
    long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

bool expeditedBarrier() {
#if defined(__linux__) && defined(__NR_membarrier)
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

void protectionChangeBarrier() {
    static std::mutex serialised;
    static void *page =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::lock_guard<std::mutex> hold(serialised);
    *static_cast<volatile char *>(page) = 1; // the page must be present to be shot down
    mprotect(page, 4096, PROT_READ);
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

} // namespace

void FlushProcessWriteBuffers() {
    static const bool expedited = registerExpeditedBarrier();
    if (expedited && expeditedBarrier())
        return;
    protectionChangeBarrier();
}

// The page-protection change is there whenever the kernel's command is not.
bool processBarrierAvailable() {
    return true;
}

} // namespace qelva::os
