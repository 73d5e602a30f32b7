/*
 * Formats the usage errors and help text that parseArguments prints, and turns numeric option
 * values into integers.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

int usageError(const Tool &tool, const char *format, ...) {
    std::fprintf(tool.err, tool.command ? "qelva %s: " : "qelva: ", tool.command);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(tool.err, format, arguments);
    va_end(arguments);
    std::fputc('\n', tool.err);
    return EXIT_BAD_USAGE;
}

const char *parseNumber(const char *text, uint64_t largest, uint64_t &value) {
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0')
        return "not a number";
    // Every character is checked before strtoull runs, because that function accepts leading
    // blanks, a sign and trailing text. "-1" is refused here instead of wrapping to a huge value.
    for (const char *c = digits; *c != '\0'; ++c) {
        bool digit = (*c >= '0' && *c <= '9') ||
                     (hex && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
        if (!digit)
            return hex ? "not a hexadecimal number" : "not a number";
    }
    // strtoull reports overflow through errno and leaves it alone on success, so an older ERANGE
    // has to be cleared first.
    errno = 0;
    unsigned long long parsed = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE || parsed > largest)
        return "out of range";
    value = parsed;
    return nullptr;
}

void printCommandHelp(const Tool &tool, const char *usage, const char *description) {
    std::fprintf(tool.out, "usage: qelva %s %s\n\n%s\n\noptions:\n", tool.command, usage,
                 description);
}

void printOptionHelp(const Tool &tool, const char *name, const char *valueName, const char *help) {
    char left[40];
    std::snprintf(left, sizeof left, "%s%s%s", name, valueName ? " " : "",
                  valueName ? valueName : "");
    // A left part longer than 24 characters pushes the help text to the right; snprintf above cuts
    // it at 39.
    std::fprintf(tool.out, "  %-24s %s\n", left, help);
}
