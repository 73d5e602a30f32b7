/*
 * Commits two fresh pages per call, bars access to the second and returns the address `size` bytes
 * before it.
 */
#include "guard_page.h"

#include <windows.h>

#include <cstdlib>

char *bytesBeforeGuardPage(size_t size) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
    void *pages = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    // VirtualProtect fails without a place to store the old protection.
    DWORD previous = 0;
    if (pages == nullptr || size > page)
        std::abort();
    char *base = static_cast<char *>(pages);
    if (!VirtualProtect(base + page, page, PAGE_NOACCESS, &previous))
        std::abort();
    return base + page - size;
}
