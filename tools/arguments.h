// A small table-driven parser for the tool's commands: each command lists its
// options as data (name, value name, help, handler) plus one handler for its
// positional arguments. Handlers return nullptr or the reason for refusing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

constexpr int EXIT_BAD_USAGE = 2;

struct Tool {
    FILE *out;
    FILE *err;
    const char *command; // "frame", or nullptr at the top level
};

// Prints "qelva COMMAND: <text>" on one line to the error stream; returns 2.
int usageError(const Tool &tool, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A number in decimal or, with "0x", hexadecimal, at most `largest`.
const char *parseNumber(const char *text, uint64_t largest, uint64_t &value);

template <typename Settings> struct OptionEntry {
    const char *name;      // "--bitrate"
    const char *valueName; // "N", or nullptr for a flag
    const char *help;
    const char *(*apply)(Settings &settings, const char *value);
};

template <typename Settings> struct CommandTable {
    const char *usage;          // "[options] CODE..."
    const char *description;    // lines printed by --help
    const char *positionalName; // "code": names a bad positional argument
    const OptionEntry<Settings> *options;
    size_t optionCount;
    const char *(*positional)(Settings &settings, const char *argument);
};

void printCommandHelp(const Tool &tool, const char *usage, const char *description);
void printOptionHelp(const Tool &tool, const char *name, const char *valueName, const char *help);

// Applies every argument in order. Returns -1 when the command should run,
// otherwise the exit status (0 after --help, 2 after bad input).
template <typename Settings>
int parseArguments(const Tool &tool, const CommandTable<Settings> &table, int argc, char **argv,
                   Settings &settings) {
    for (int index = 0; index < argc; ++index) {
        const char *argument = argv[index];
        if (argument[0] != '-' || argument[1] != '-' || argument[2] == '\0') {
            if (const char *why = table.positional(settings, argument))
                return usageError(tool, "bad %s '%s': %s", table.positionalName, argument, why);
            continue;
        }
        if (std::strcmp(argument, "--help") == 0) {
            printCommandHelp(tool, table.usage, table.description);
            for (size_t option = 0; option < table.optionCount; ++option)
                printOptionHelp(tool, table.options[option].name, table.options[option].valueName,
                                table.options[option].help);
            printOptionHelp(tool, "--help", nullptr, "show this help");
            return 0;
        }
        const char *equals = std::strchr(argument, '=');
        size_t nameLength = equals ? size_t(equals - argument) : std::strlen(argument);
        const OptionEntry<Settings> *option = nullptr;
        for (size_t candidate = 0; candidate < table.optionCount; ++candidate)
            if (std::strlen(table.options[candidate].name) == nameLength &&
                std::strncmp(table.options[candidate].name, argument, nameLength) == 0)
                option = &table.options[candidate];
        if (option == nullptr)
            return usageError(tool, "unknown option '%s' (see --help)", argument);
        const char *value = nullptr;
        if (option->valueName != nullptr) {
            value = equals ? equals + 1 : (index + 1 < argc ? argv[++index] : nullptr);
            if (value == nullptr)
                return usageError(tool, "option %s needs a value %s", option->name,
                                  option->valueName);
        } else if (equals) {
            return usageError(tool, "option %s takes no value", option->name);
        }
        if (const char *why = option->apply(settings, value))
            return usageError(tool, "bad value '%s' for %s: %s", value ? value : "", option->name,
                              why);
    }
    return -1;
}
