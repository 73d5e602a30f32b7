// The process's local heap.
#include "win32_api.h"

namespace qelva::os {

void *LocalAlloc(UINT flags, size_t bytes) {
    return ::LocalAlloc(flags, bytes);
}

void *LocalFree(void *memory) {
    return ::LocalFree(memory);
}

} // namespace qelva::os
