// The tool's option parsing: each command lists its options as data (long
// name, short letter, value name, help, handler) plus one handler for its
// positional arguments, and the platform's getopt_long reads them, in order,
// so that an option may apply to the arguments after it. "--" ends the
// options. Handlers return nullptr or the reason for refusing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qelva::tool {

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
    const char *name;      // "--bitrate", or nullptr for a short option only
    const char *valueName; // "N", or nullptr for a flag
    const char *help;
    const char *(*apply)(Settings &settings, const char *value);
    char letter = 0; // 'b' for -b, 0 for a long option only
};

template <typename Settings> struct CommandTable {
    const char *usage;          // "[options] CODE..."
    const char *description;    // lines printed by --help
    const char *positionalName; // "code": names a bad positional argument
    const OptionEntry<Settings> *options;
    size_t optionCount;
    const char *(*positional)(Settings &settings, const char *argument);
    const char *examples = nullptr; // lines printed by --help under "examples:"
    bool negativeNumbers = false;   // "-5" is a positional argument, not options
};

// The table of one command without its handlers, as the parser needs it.
struct OptionShape {
    const char *name;
    char letter;
    bool takesValue;
    const char *valueName;
    const char *help;
};

struct CommandShape {
    const char *usage;
    const char *description;
    const char *examples;
    bool negativeNumbers;
    std::vector<OptionShape> options;
};

// What the parser found: an option (its index and value) or a positional
// argument (index -1).
struct ParsedArgument {
    int option;
    const char *value;
};

// Reads argv with getopt_long; calls `found` for each option and positional
// argument in order. Returns -1 when the command should run, 0 after --help
// (printed), 2 after a usage error (printed) or when `found` returned 2.
int readArguments(const Tool &tool, const CommandShape &shape, int argc, char **argv,
                  int (*found)(void *context, const ParsedArgument &argument), void *context);

void printCommandHelp(const Tool &tool, const CommandShape &shape);

template <typename Settings> struct ParseContext {
    const Tool *tool;
    const CommandTable<Settings> *table;
    Settings *settings;
};

// Applies every argument in order. Returns -1 when the command should run,
// otherwise the exit status (0 after --help, 2 after bad input).
template <typename Settings>
int parseArguments(const Tool &tool, const CommandTable<Settings> &table, int argc, char **argv,
                   Settings &settings) {
    CommandShape shape{table.usage, table.description, table.examples, table.negativeNumbers, {}};
    for (size_t index = 0; index < table.optionCount; ++index) {
        const OptionEntry<Settings> &entry = table.options[index];
        shape.options.push_back(
            {entry.name, entry.letter, entry.valueName != nullptr, entry.valueName, entry.help});
    }
    ParseContext<Settings> context{&tool, &table, &settings};
    auto found = [](void *opaque, const ParsedArgument &argument) -> int {
        auto &c = *static_cast<ParseContext<Settings> *>(opaque);
        if (argument.option < 0) {
            if (const char *why = c.table->positional(*c.settings, argument.value))
                return usageError(*c.tool, "bad %s '%s': %s", c.table->positionalName,
                                  argument.value, why);
            return -1;
        }
        const OptionEntry<Settings> &entry = c.table->options[argument.option];
        if (const char *why = entry.apply(*c.settings, argument.value)) {
            char name[40];
            if (entry.name)
                std::snprintf(name, sizeof name, "%s", entry.name);
            else
                std::snprintf(name, sizeof name, "-%c", entry.letter);
            return usageError(*c.tool, "bad value '%s' for %s: %s",
                              argument.value ? argument.value : "", name, why);
        }
        return -1;
    };
    return readArguments(tool, shape, argc, argv, found, &context);
}

} // namespace qelva::tool
