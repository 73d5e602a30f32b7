/* A program linked by Microsoft's kind of linker against the SDK's qelva.lib:
 * no C run-time, only qelva.dll. Its exit code says what went wrong (0: all
 * well). */
#include "qelva.h"

static int same(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

int start(void) {
    char text[64];
    if (canFormatError(QELVA_INVALID_HANDLE, QELVA_TEXT_NAME, text, sizeof text) != QELVA_SUCCESS)
        return 1;
    if (!same(text, "QELVA_INVALID_HANDLE"))
        return 2;
    QelvaHandle handle = 0;
    if (canOpen(256, 0, 16, 16, 0, 0, &handle) != QELVA_INVALID_PARAMETER)
        return 3;
    if (canClose(0) != QELVA_INVALID_HANDLE)
        return 4;
    return 0;
}
