#include "canerror.h"

#include <cstdarg>
#include <cstdio>

namespace qelva::canerror {

namespace {
constexpr uint32_t LARGEST_SIZE = 0x7FFFFFFFu;
}

uint32_t formatBounded(char *buffer, uint32_t size, const char *format, ...) {
    if (size == 0)
        return 0;
    if (size > LARGEST_SIZE) {
        buffer[0] = '\0';
        return 0;
    }
    // The text is formatted apart first, so that the caller's space receives
    // exactly the kept characters and the two NULs, whatever the runtime's
    // formatter does with a space too small.
    char text[MAX_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    uint32_t length = formatted < 0 ? 0 : static_cast<uint32_t>(formatted);
    if (length > MAX_TEXT_SIZE - 1)
        length = MAX_TEXT_SIZE - 1;

    // Written forwards one byte at a time, so that a fault in the caller's
    // space leaves exactly the bytes before it written.
    volatile char *space = buffer;
    uint32_t kept = length < size - 1 ? length : size - 1;
    for (uint32_t index = 0; index < kept; ++index)
        space[index] = text[index];
    space[kept] = '\0';
    space[size - 1] = '\0';
    return kept;
}

} // namespace qelva::canerror
