// Memory for fault tests: `size` writable bytes (at most a page) directly
// followed by a page that faults on any access.
#pragma once

#include <cstddef>

char *bytesBeforeGuardPage(size_t size);
