/*
 * Maps two fresh pages per call, bars access to the second and returns the address `size` bytes
 * before it, aborting on failure.
 */
#include "guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

char *bytesBeforeGuardPage(size_t size) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || size > page)
        std::abort();
    char *base = static_cast<char *>(pages);
    if (mprotect(base + page, page, PROT_NONE) != 0)
        std::abort();
    return base + page - size;
}
