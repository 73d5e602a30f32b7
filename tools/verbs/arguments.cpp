/*
 * Reads a command's arguments after a table of its options and prints the help from the same
 * table. readArguments builds getopt_long's option lists from the CommandShape, walks the words in
 * order and hands each option or positional argument to the `found` callback, which can end the
 * reading with a status. getopt's refusals become messages in refusal. getopt keeps its state in
 * globals, so a run starts with resetGetopt, and two runs must not overlap.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <getopt.h>

namespace qelva::tool {

// Returns the exit status for bad usage, so that callers can print and leave in one statement.
// Without a command the first format has no %s, and the extra argument is ignored.
int usageError(const Tool &tool, const char *format, ...) {
    std::fprintf(tool.err, tool.command ? "qelva %s: " : "qelva: ", tool.command);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(tool.err, format, arguments);
    va_end(arguments);
    std::fputc('\n', tool.err);
    return EXIT_BAD_USAGE;
}

// Takes digits only, decimal or after 0x, and leaves `value` untouched on failure. "0x1F" gives
// 31; "010" is decimal 10, not octal.
const char *parseNumber(const char *text, uint64_t largest, uint64_t &value) {
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0')
        return "not a number";
    // Checked by hand because strtoull would accept leading blanks and signs, and would turn "-1"
    // into a huge number.
    for (const char *c = digits; *c != '\0'; ++c) {
        bool digit = (*c >= '0' && *c <= '9') ||
                     (hex && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
        if (!digit)
            return hex ? "not a hexadecimal number" : "not a number";
    }
    // strtoull sets errno only on overflow, so an old ERANGE would otherwise be taken for a new
    // one.
    errno = 0;
    unsigned long long parsed = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE || parsed > largest)
        return "out of range";
    value = parsed;
    return nullptr;
}

namespace {

// Long options without a letter get codes above every character.
constexpr int LONG_ONLY_CODE = 0x100;
// The same code as the letter, so that -h and --help arrive alike.
constexpr int HELP_CODE = 'h';
// The option-string prefix: stop at the first non-option ('+', so that we see
// positional arguments in order) and report a missing value as ':'.
constexpr const char *OPTION_PREFIX = "+:";

// Whole decimal numbers only: "-5" counts, "-1.5" and "-0x5" don't.
bool isNegativeNumber(const char *text) {
    if (text[0] != '-' || text[1] == '\0')
        return false;
    for (const char *c = text + 1; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// A lone "-" is positional, as it commonly stands for standard input. "-5" is positional only for
// commands that take negative numbers.
bool isPositional(const CommandShape &shape, const char *text) {
    return text[0] != '-' || text[1] == '\0' || (shape.negativeNumbers && isNegativeNumber(text));
}

// getopt keeps its place in static state: start it afresh on a one-word
// argument list, so that every run (tests run many in one process) begins
// clean.
void resetGetopt(const char *optionString) {
    static char name[] = "qelva";
    char *nothing[] = {name, nullptr};
    // 0 makes glibc's getopt forget its place, including one left inside a cluster such as "-abc".
    optind = 0;
    // Keeps getopt from printing messages of its own; refusal words them instead.
    opterr = 0;
    getopt_long(1, nothing, optionString, nullptr, nullptr);
    // Word 0 is the program's name, so reading starts at 1.
    optind = 1;
}

// An option without a letter gets its place in the table: index 3 gives 0x103, which no letter can
// equal.
int codeOf(const OptionShape &option, size_t index) {
    return option.letter ? option.letter : LONG_ONLY_CODE + int(index);
}

int indexOfCode(const CommandShape &shape, int code) {
    for (size_t index = 0; index < shape.options.size(); ++index)
        if (codeOf(shape.options[index], index) == code)
            return int(index);
    return -1;
}

std::string displayName(const OptionShape &option) {
    return option.name ? std::string(option.name) : std::string("-") + option.letter;
}

// The option getopt refused: unknown, missing its value, or given one it does
// not take.
int refusal(const Tool &tool, const CommandShape &shape, int code, const char *element) {
    // For an unknown long option getopt leaves code 0, so only the word itself can name it.
    int index = code == 0 ? -1 : indexOfCode(shape, code);
    // --help isn't in the command's table, so "--help=x" would otherwise be called unknown.
    if (code == HELP_CODE && index < 0)
        return usageError(tool, "option --help takes no value");
    if (index < 0) {
        std::string text = code ? std::string("-") + char(code) : std::string(element);
        size_t equals = text.find('=');
        // "--foo=3" is reported as "--foo": the value isn't part of the name.
        if (code == 0 && equals != std::string::npos)
            text.erase(equals);
        return usageError(tool, "unknown option '%s' (see --help)", text.c_str());
    }
    const OptionShape &option = shape.options[size_t(index)];
    // The option is known, so only its value can be at fault: missing where one is needed,
    // otherwise given where none is taken.
    if (option.takesValue)
        return usageError(tool, "option %s needs a value %s", displayName(option).c_str(),
                          option.valueName);
    return usageError(tool, "option %s takes no value", displayName(option).c_str());
}

} // namespace

void printCommandHelp(const Tool &tool, const CommandShape &shape) {
    std::fprintf(tool.out, "usage: qelva %s %s\n\n%s\n\noptions:\n", tool.command, shape.usage,
                 shape.description);
    auto line = [&](const OptionShape &option) {
        char left[48];
        // Four blanks, as wide as "-x, ", keep the names of options without a letter in line with
        // the others.
        char letter[5] = "    ";
        if (option.letter)
            std::snprintf(letter, sizeof letter, "-%c%s", option.letter, option.name ? ", " : "");
        std::snprintf(left, sizeof left, "%s%s%s%s", letter, option.name ? option.name : "",
                      option.valueName ? " " : "", option.valueName ? option.valueName : "");
        std::fprintf(tool.out, "  %-26s %s\n", left, option.help);
    };
    for (const OptionShape &option : shape.options)
        line(option);
    line({"--help", 'h', false, nullptr, "show this help"});
    if (shape.examples)
        std::fprintf(tool.out, "\nexamples:\n%s\n", shape.examples);
}

// Returns -1 when all words were read and the command should go on, otherwise the final status.
// `found` follows the same rule: a negative result goes on, 0 or more ends the reading. It gets
// index -1 for a positional argument.
int readArguments(const Tool &tool, const CommandShape &shape, int argc, char **argv,
                  int (*found)(void *context, const ParsedArgument &argument), void *context) {
    std::string shortOptions = OPTION_PREFIX;
    std::vector<option> longOptions;
    std::vector<std::string> longNames;
    // longOptions keeps pointers into these strings. Without the reserve a growing vector would
    // move them and leave the pointers dangling.
    longNames.reserve(shape.options.size());
    for (size_t index = 0; index < shape.options.size(); ++index) {
        const OptionShape &shaped = shape.options[index];
        int code = codeOf(shaped, index);
        if (shaped.letter) {
            shortOptions += shaped.letter;
            if (shaped.takesValue)
                shortOptions += ':';
        }
        if (shaped.name) {
            longNames.push_back(shaped.name + 2); // without "--"
            longOptions.push_back({longNames.back().c_str(),
                                   shaped.takesValue ? required_argument : no_argument, nullptr,
                                   code});
        }
    }
    shortOptions += 'h';
    longOptions.push_back({"help", no_argument, nullptr, HELP_CODE});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt wants the program's name first.
    std::string programName = std::string("qelva ") + (tool.command ? tool.command : "");
    std::vector<char *> words;
    words.push_back(&programName[0]);
    for (int index = 0; index < argc; ++index)
        words.push_back(argv[index]);
    words.push_back(nullptr);
    int count = int(words.size()) - 1;

    resetGetopt(shortOptions.c_str());
    bool inCluster = false; // inside "-abc", between its letters
    while (optind < count) {
        const char *word = words[size_t(optind)];
        if (!inCluster && std::strcmp(word, "--") == 0) {
            // After "--" everything is positional, even words that begin with '-'.
            for (int rest = optind + 1; rest < count; ++rest)
                if (int status = found(context, {-1, words[size_t(rest)]}); status >= 0)
                    return status;
            break;
        }
        // Positional words are taken here, before getopt sees them: it would stop at the first
        // one, and would read "-5" as an option.
        if (!inCluster && isPositional(shape, word)) {
            ++optind;
            if (int status = found(context, {-1, word}); status >= 0)
                return status;
            continue;
        }
        int before = optind;
        int code =
            getopt_long(count, words.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1) { // not expected after the checks above; never loop on it
            ++optind;
            continue;
        }
        // getopt moves optind only when a word is used up. In "-tv" it stays put after 't' and
        // moves on after 'v'.
        inCluster = optind == before;
        if (code == '?' || code == ':') {
            // If optind has moved, the refused word lies just before it; within a cluster it's
            // still the current one.
            const char *element = words[size_t(optind > before ? optind - 1 : before)];
            return refusal(tool, shape, optopt, element);
        }
        // A command that defines the letter h itself gets it as an ordinary option instead of this
        // help.
        if (code == HELP_CODE && indexOfCode(shape, HELP_CODE) < 0) {
            printCommandHelp(tool, shape);
            return 0;
        }
        int index = indexOfCode(shape, code);
        if (index < 0)
            continue;
        if (int status = found(context, {index, optarg}); status >= 0)
            return status;
    }
    return -1;
}

} // namespace qelva::tool
